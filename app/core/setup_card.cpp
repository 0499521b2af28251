/*
 * Picks the title, body and hint of the setup card from the controller's current phase, and holds
 * no state of its own.
 */
#include "zavo/app/setup_card.hpp"

#include "zavo/common/linux_wording.hpp"

namespace zavo::app {

SetupCardText setupCardText(const SystemExtensionController::Phase& phase, bool importing) {
    using Kind = SystemExtensionController::PhaseKind;
    const std::string general(wording::setupGeneral.text);
    switch (phase.kind) {
    // This is the one case that reads `importing`: the hint promises a saved profile for an import
    // and a continued connection otherwise.
    case Kind::awaitingApproval:
        return {std::string(wording::setupTitle.text), std::string(wording::setupApproval.text),
                importing ? "Оставьте приложение открытым: после разрешения профиль сохранится автоматически. "
                            "Повторно выбирать файл не нужно."
                          : "Оставьте приложение открытым: после разрешения подключение продолжится автоматически."};
    case Kind::checkingService: return {"Проверяем готовность VPN…", general, ""};
    case Kind::ready: return {"Сохраняем профиль…", std::string(wording::setupReady.text), ""};
    // Phases without a case of their own, such as activating or failed, get the preparing title.
    default: return {"Подготавливаем VPN…", general, ""};
    }
}

}  // namespace zavo::app
