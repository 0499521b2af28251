#include "zavo/app/setup_card.hpp"

namespace zavo::app {

SetupCardText setupCardText(const SystemExtensionController::Phase& phase, bool importing, bool newerSystem) {
    using Kind = SystemExtensionController::PhaseKind;
    const std::string general =
        "При первом запуске macOS может запросить ваше разрешение. Настройка продолжится автоматически.";
    switch (phase.kind) {
    case Kind::awaitingApproval:
        return {"Разрешите VPN на этом Mac",
                newerSystem ? "Откройте «Основные» → «Объекты входа и расширения» → «Сетевые расширения» и разрешите "
                              "Velkora Connect (компонент «Velkora VPN»). Подтвердите запрос macOS."
                            : "Откройте «Конфиденциальность и безопасность», найдите запрос Velkora Connect / TORSEL, "
                              "LLC и нажмите «Разрешить». Подтвердите запрос macOS.",
                importing ? "Оставьте приложение открытым: после разрешения профиль сохранится автоматически. "
                            "Повторно выбирать файл не нужно."
                          : "Оставьте приложение открытым: после разрешения подключение продолжится автоматически."};
    case Kind::checkingService: return {"Проверяем готовность VPN…", general, ""};
    case Kind::ready: return {"Сохраняем профиль…", "Если macOS попросит добавить VPN-конфигурацию, нажмите «Разрешить».", ""};
    default: return {"Подготавливаем VPN…", general, ""};
    }
}

}  // namespace zavo::app
