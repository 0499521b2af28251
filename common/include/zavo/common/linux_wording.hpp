// Every user-visible text whose original wording names a Mac, macOS, the
// Apple menu, Keychain or the Applications folder, with the wording this
// Linux build shows instead. Each row keeps the original's sense, tone and
// typography and changes only the platform noun or the platform instruction
// that is false here. Everything a user sees that is not in this table is
// shown exactly as originally worded.
//
// Code takes the `text` of a row; the desktop app's QML reads the same rows
// by `key` (the Wording singleton), so no Linux wording is typed twice.
// Compiled into both deliverables: the service's vault replies use a row too.
#pragma once

#include <sys/utsname.h>

#include <string>
#include <string_view>

namespace zavo::wording {

// Pairs each platform-dependent message with its Linux wording, and builds the one message that
// depends on the running machine. A row is a constant made of views into string literals, so
// copying a row copies no text and its views stay valid for the whole run. The rows are defined
// first and then gathered by name in `table`, so code can use a row directly while the interface
// looks it up by key. One row is not ready to show as it stands: versionSuffixText() fills its
// placeholder with the result of machineArchitecture().
struct Replacement {
    // Spelled the same as the variable that holds the row. The compiler does not compare the two,
    // nor does it check a key written as text in QML, so a rename has to be made in all of these
    // places.
    std::string_view key;    // the row's name, also the QML property name
    // Holds signs and instructions that make sense only on a Mac, such as ⌘O in importToolTip, so
    // it must not reach a Linux user.
    std::string_view mac;    // the original wording
    // UTF-8 text, ready to show in every row but versionSuffix, which still holds "{arch}" and has
    // to go through versionSuffixText() first.
    std::string_view text;   // what this build shows
    // Descriptive text only. The activation codes mentioned in some rows do not select the row, so
    // editing them here changes no behaviour.
    std::string_view where;  // where a user meets it
};

// ---- Setup card (desktop app; the command line prints the same card) ------
// On Linux, approving the VPN component means answering the system's own
// administrator-password prompt for starting the tunnel service.
inline constexpr Replacement setupTitle{
    "setupTitle", "Разрешите VPN на этом Mac", "Разрешите VPN на этом компьютере",
    "setup card title while awaiting approval; velkora import/connect"};
// The long texts are split into adjacent literals that the compiler joins without adding anything.
// The space before each closing quote is therefore part of the sentence; without it the product
// name would run into the bracket.
inline constexpr Replacement setupApproval{
    "setupApproval",
    "Откройте «Основные» → «Объекты входа и расширения» → «Сетевые расширения» и разрешите Velkora Connect "
    "(компонент «Velkora VPN»). Подтвердите запрос macOS.",
    "Система попросит пароль администратора в своём окне, чтобы запустить Velkora Connect "
    "(компонент «Velkora VPN»). Подтвердите запрос системы.",
    "setup card instructions while awaiting approval; velkora import/connect"};
// Takes its text from setupApproval instead of repeating it, so an edit there changes both rows.
// setupApproval has to stay defined above this row, because a constant initializer can read only
// what is already defined.
inline constexpr Replacement setupApprovalOlderSystem{
    "setupApprovalOlderSystem",
    "Откройте «Конфиденциальность и безопасность», найдите запрос Velkora Connect / TORSEL, LLC и нажмите "
    "«Разрешить». Подтвердите запрос macOS.",
    setupApproval.text,
    "the older system's variant of the instructions; Linux has one approval path, so the same text"};
// The Mac text quotes a button label. The Linux text asks only to confirm the request, so it stays
// true whatever the prompt's buttons are called.
inline constexpr Replacement setupReady{
    "setupReady", "Если macOS попросит добавить VPN-конфигурацию, нажмите «Разрешить».",
    "Если система попросит добавить VPN-конфигурацию, подтвердите её запрос.",
    "setup card instructions while the profile is saved; velkora import/connect"};
// "macOS" does not decline in Russian but «система» does, so the ending follows the sentence:
// «система» here, «системе» in setupCancelNote, «системы» in importHint. A plain search and
// replace would break the grammar.
inline constexpr Replacement setupGeneral{
    "setupGeneral", "При первом запуске macOS может запросить ваше разрешение. Настройка продолжится автоматически.",
    "При первом запуске система может запросить ваше разрешение. Настройка продолжится автоматически.",
    "setup card instructions while preparing or checking; velkora import/connect"};
// Works together with settingsManualHint, which takes over when pressing this button opens
// nothing.
inline constexpr Replacement openSettings{
    "openSettings", "Открыть настройки macOS", "Открыть системные настройки",
    "setup card button, shown only where the desktop has a settings application"};
inline constexpr Replacement settingsManualHint{
    "settingsManualHint", "Откройте «Системные настройки» через меню Apple \uF8FF и выполните шаги выше.",
    "Откройте системные настройки из меню приложений и выполните шаги выше.",
    "setup card, when the settings application did not open"};
// Tells the user that cancelling does not take back a permission already granted, so a later
// attempt may not ask for it again.
inline constexpr Replacement setupCancelNote{
    "setupCancelNote", "Отмена остановит это действие. Разрешение, уже выданное в macOS, сохранится.",
    "Отмена остановит это действие. Разрешение, уже выданное в системе, сохранится.",
    "setup card, under the cancel button"};

// ---- Import sheet ----------------------------------------------------------
inline constexpr Replacement importLead{
    "importLead", "Используйте отдельный профиль Velkora Connect для этого Mac.",
    "Используйте отдельный профиль Velkora Connect для этого компьютера.", "import sheet"};
inline constexpr Replacement importHint{
    "importHint", "Добавьте профиль и подтвердите разрешения macOS. Всё остальное приложение подготовит автоматически.",
    "Добавьте профиль и подтвердите разрешения системы. Всё остальное приложение подготовит автоматически.",
    "import sheet"};
// Names the storage only in general terms. The same phrase appears in dashboardStorage,
// aboutFootnote, secretCleanupFailed, importSaveFailed and vaultStoreFailed, so a new name has to
// be changed in all of them.
inline constexpr Replacement importFootnote{
    "importFootnote", "Ключи сохраняются в Keychain", "Ключи сохраняются в защищённом хранилище",
    "import sheet footnote"};

// ---- Main window, settings screen, delete confirmation ---------------------
inline constexpr Replacement sidebarFooter{"sidebarFooter", "На вашем Mac", "На вашем компьютере",
                                           "main window sidebar footer"};
inline constexpr Replacement sidebarTrayNote{
    "sidebarTrayNote", "Управление VPN доступно и в строке меню.", "Управление VPN доступно и в трее.",
    "main window sidebar footer (the tray icon takes the menu bar's place)"};
// Only describes the shortcut and binds no key; the text has to be kept in step with the shortcut
// the window really uses.
inline constexpr Replacement importToolTip{
    "importToolTip", "Импортировать .conf или QR-код (⌘O)", "Импортировать .conf или QR-код (Ctrl+O)",
    "main window toolbar help text"};
inline constexpr Replacement dashboardStorage{
    "dashboardStorage", "Профиль хранится в Keychain на этом Mac",
    "Профиль хранится в защищённом хранилище на этом компьютере", "connection screen, under the tiles"};
// Announces two removals, the configuration and the key. They can fail separately, which is why
// removeFailed and secretCleanupFailed are separate rows.
inline constexpr Replacement deleteWarning{
    "deleteWarning", "Конфигурация macOS и ключ профиля будут удалены. Для повторного подключения потребуется импорт.",
    "Системная VPN-конфигурация и ключ профиля будут удалены. Для повторного подключения потребуется импорт.",
    "delete confirmation; velkora remove"};
// Leaves out the quoted name of the setting, since Linux desktops do not share one name for it.
inline constexpr Replacement reduceMotionNote{
    "reduceMotionNote", "Движение интерфейса учитывает настройку macOS «Уменьшить движение».",
    "Движение интерфейса учитывает системную настройку анимации.", "settings screen, appearance card"};
inline constexpr Replacement aboutTitle{"aboutTitle", "Velkora Connect для macOS", "Velkora Connect для Linux",
                                        "settings screen, about card title"};
// "{arch}" stands for machineArchitecture() below.
inline constexpr Replacement versionSuffix{"versionSuffix", " · Apple Silicon", " · {arch}",
                                           "settings screen, after the version"};
// A displayed statement only; nothing here compares it with the running system.
inline constexpr Replacement systemRequirement{"systemRequirement", "macOS 14 и новее", "Debian 12 и новее",
                                               "settings screen, about card row «Система»"};
inline constexpr Replacement aboutFootnote{
    "aboutFootnote", "Ключи хранятся в Keychain. QR-коды обрабатываются на вашем Mac.",
    "Ключи хранятся в защищённом хранилище. QR-коды обрабатываются на вашем компьютере.",
    "settings screen, about card footnote"};

// ---- Connection state (main window, tray window, velkora status) -----------
inline constexpr Replacement stateNoProfile{
    "stateNoProfile", "Добавьте конфигурацию для этого Mac.", "Добавьте конфигурацию для этого компьютера.",
    "connection state without a profile"};
// Shown both after an import and whenever the tunnel is disconnected, so the wording must not
// suggest that the profile was saved just now.
inline constexpr Replacement stateReady{"stateReady", "Ваш профиль сохранён на этом Mac.",
                                        "Ваш профиль сохранён на этом компьютере.",
                                        "connection state when disconnected; velkora import"};
inline constexpr Replacement stateUnavailable{"stateUnavailable", "Профиль VPN пока недоступен в macOS.",
                                              "Профиль VPN пока недоступен в системе.",
                                              "connection state for an unknown status"};

// ---- The manager's messages (main window, import sheet, velkora errors) ----
inline constexpr Replacement loadFailed{
    "loadFailed", "macOS не разрешила прочитать VPN-настройки. Проверьте подпись приложения и разрешение на VPN.",
    "Система не разрешила прочитать VPN-настройки. Проверьте подпись приложения и разрешение на VPN.",
    "reading the tunnel configurations failed"};
// Opens with the success because the profile is already stored and only the reload failed. Worded
// as a plain failure, it would lead the user to import the profile again. settingsSavedReopen
// follows the same pattern for routing settings.
inline constexpr Replacement savedReopen{
    "savedReopen", "Профиль сохранён. Откройте приложение заново, чтобы обновить состояние macOS.",
    "Профиль сохранён. Откройте приложение заново, чтобы обновить состояние системы.",
    "import saved, reloading failed"};
// Here the configuration is still in place, unlike in secretCleanupFailed, where it is gone and
// only the key is left behind.
inline constexpr Replacement removeFailed{"removeFailed", "macOS не разрешила удалить VPN-профиль.",
                                          "Система не разрешила удалить VPN-профиль.",
                                          "removing the configuration failed"};
// Reports a half-finished removal: the first half of the sentence confirms what was deleted, the
// second names what remains.
inline constexpr Replacement secretCleanupFailed{
    "secretCleanupFailed", "VPN-профиль удалён из macOS, но очистить его ключ в Keychain не удалось.",
    "VPN-профиль удалён из системы, но очистить его ключ в защищённом хранилище не удалось.",
    "removing the profile's key failed"};
inline constexpr Replacement settingsSavedReopen{
    "settingsSavedReopen", "Настройки сохранены. Откройте приложение заново, чтобы обновить состояние macOS.",
    "Настройки сохранены. Откройте приложение заново, чтобы обновить состояние системы.",
    "routing saved, reloading failed"};
// The catch-all for imports, so it lists several possible causes instead of naming one. The two
// wordings break at different words, and each keeps its joining space at the end of the first
// piece.
inline constexpr Replacement importSaveFailed{
    "importSaveFailed",
    "Не удалось сохранить профиль. Проверьте подпись приложения, доступ к Keychain и разрешение macOS на добавление "
    "VPN.",
    "Не удалось сохранить профиль. Проверьте подпись приложения, доступ к защищённому хранилищу и разрешение "
    "системы на добавление VPN.",
    "import failed for another reason"};

// ---- Activation of the tunnel service (setup failures) ---------------------
// The app must run from the installed program directory; here that means
// installed from the package.
inline constexpr Replacement notInstalled{
    "notInstalled",
    "Перенесите VelkoraConnect в папку «Программы», закройте копию из DMG и откройте приложение из «Программ».",
    "Установите Velkora Connect из пакета velkora-connect, закройте эту копию и откройте установленное приложение.",
    "activation refused: the app does not run from the installed program directory"};
// Differs from notInstalled in little more than the last verb, but answers another moment:
// notInstalled is for an activation refused because of where the app runs, this one for an
// activation that ended with code 3.
inline constexpr Replacement wrongLocation{
    "wrongLocation",
    "Перенесите VelkoraConnect в «Программы», закройте копию из DMG и запустите приложение из «Программ».",
    "Установите Velkora Connect из пакета velkora-connect, закройте эту копию и запустите установленное приложение.",
    "activation failed: unsupported location (code 3)"};
// Meant for actions tried later, while the restart is still due; willCompleteAfterReboot reports
// the activation that led to that state.
inline constexpr Replacement rebootPending{"rebootPending", "macOS завершит обновление VPN после перезагрузки Mac.",
                                           "Система завершит обновление VPN после перезагрузки компьютера.",
                                           "any action after an update that completes on restart"};
inline constexpr Replacement willCompleteAfterReboot{
    "willCompleteAfterReboot", "macOS завершит обновление VPN-компонента после перезагрузки Mac.",
    "Система завершит обновление VPN-компонента после перезагрузки компьютера.",
    "activation result: completes after restart"};
// Serves two codes, so the sentence names both the signature and the permissions; narrowing it to
// one cause would make it wrong for the other code.
inline constexpr Replacement signatureRejected{
    "signatureRejected",
    "macOS отклонила подпись или разрешения VPN-компонента. Передайте эту ошибку разработчику Velkora Connect.",
    "Система отклонила подпись или разрешения VPN-компонента. Передайте эту ошибку разработчику Velkora Connect.",
    "activation failed: codes 2 and 8"};
// Says outright that reinstalling this version or deleting the profile will not help, so the user
// does not lose a working profile for nothing.
inline constexpr Replacement validationFailed{
    "validationFailed",
    "macOS отклонила проверку VPN-компонента. Нужна исправленная сборка Velkora Connect. Повторная установка этой "
    "версии и удаление VPN-профиля не устранят ошибку.",
    "Система отклонила проверку VPN-компонента. Нужна исправленная сборка Velkora Connect. Повторная установка этой "
    "версии и удаление VPN-профиля не устранят ошибку.",
    "activation failed: code 9"};
// Sends the user to an administrator because a masked systemd unit cannot be started until it is
// unmasked, so trying again would fail the same way. Compare authorizationRequired, where a retry
// is the right advice.
inline constexpr Replacement forbiddenByPolicy{
    "forbiddenByPolicy", "Активация VPN-компонента запрещена политикой macOS. Обратитесь к администратору Mac.",
    "Активация VPN-компонента запрещена политикой системы. Обратитесь к администратору компьютера.",
    "activation failed: code 10 (the service is masked)"};
// The user can put this one right alone: a refused or dismissed prompt appears again on the next
// attempt, so the text asks for a retry.
inline constexpr Replacement authorizationRequired{
    "authorizationRequired",
    "macOS не получила разрешение на активацию VPN-компонента. Повторите действие и подтвердите системный запрос.",
    "Система не получила разрешение на активацию VPN-компонента. Повторите действие и подтвердите системный запрос.",
    "activation failed: code 13 (the password prompt was refused or dismissed)"};
// Asks the user to pass on a diagnostic code but has no placeholder for it, so the message is
// useful only when the code is shown beside it.
inline constexpr Replacement otherSystemCode{
    "otherSystemCode", "macOS не активировала VPN-компонент. Передайте диагностический код разработчику Velkora Connect.",
    "Система не активировала VPN-компонент. Передайте диагностический код разработчику Velkora Connect.",
    "activation failed: any other code"};

// ---- Profile vault -----------------------------------------------------------
inline constexpr Replacement vaultUnavailable{
    "vaultUnavailable", "VPN-компонент недоступен. Разрешите его в настройках macOS и повторите действие.",
    "VPN-компонент недоступен. Разрешите его запуск в запросе системы и повторите действие.",
    "the vault does not answer"};
// One text covers different vault failures, so the user learns what to check but not which step
// failed.
inline constexpr Replacement vaultStoreFailed{
    "vaultStoreFailed", "VPN-компонент не сохранил профиль. Проверьте конфигурацию и доступ к Keychain.",
    "VPN-компонент не сохранил профиль. Проверьте конфигурацию и доступ к защищённому хранилищу.",
    "any vault failure (the service's reply)"};

// The list is kept by hand: a new row needs its definition above and its name here. The compiler
// does not report a forgotten name; the row would still work where code uses it directly, but a
// search of this table by key would miss it.
inline constexpr Replacement table[] = {
    setupTitle, setupApproval, setupApprovalOlderSystem, setupReady, setupGeneral, openSettings,
    settingsManualHint, setupCancelNote, importLead, importHint, importFootnote, sidebarFooter, sidebarTrayNote,
    importToolTip, dashboardStorage, deleteWarning, reduceMotionNote, aboutTitle, versionSuffix,
    systemRequirement, aboutFootnote, stateNoProfile, stateReady, stateUnavailable, loadFailed, savedReopen,
    removeFailed, secretCleanupFailed, settingsSavedReopen, importSaveFailed, notInstalled, wrongLocation,
    rebootPending, willCompleteAfterReboot, signatureRejected, validationFailed, forbiddenByPolicy,
    authorizationRequired, otherSystemCode, vaultUnavailable, vaultStoreFailed,
};

// The running machine's architecture as a person names it ("x86-64",
// "ARM64"); what the kernel reports when the name is not a common one.
inline std::string machineArchitecture() {
    // Zero-filled, so the fields hold empty strings before the call.
    utsname name{};
    // The fallback takes the place of an architecture name, so the version suffix would then read
    // " · Linux" and never end in a bare separator.
    if (::uname(&name) != 0) return "Linux";
    // Wrapping the character array in a view makes the comparisons below compare text rather than
    // addresses. The view points into the local `name`, so it must not outlive this function.
    const std::string_view machine = name.machine;
    // Kernels differ in how they spell the same architecture, so both spellings lead to one name.
    // The value describes the kernel, so a 32-bit program on a 64-bit kernel normally gets the
    // 64-bit name too.
    if (machine == "x86_64" || machine == "amd64") return "x86-64";
    // Has to come before the "arm" prefix test below, which would otherwise match "arm64" and
    // report it as "ARM".
    if (machine == "aarch64" || machine == "arm64") return "ARM64";
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
    // Matches by prefix because 32-bit ARM names carry a version and a suffix: "armv7l" gives
    // "ARM". A name shorter than three characters is harmless, since substr() just returns what
    // there is.
    if (machine.substr(0, 3) == "arm") return "ARM";
    if (machine == "riscv64") return "RISC-V 64";
    // Copies the characters into a string of its own, because `name` disappears on return. An
    // unlisted name such as "ppc64le" is shown unchanged.
    return std::string(machine);
}

// The version suffix for this machine: " · x86-64".
inline std::string versionSuffixText() {
    // A row's text is a read-only view, so the replacement is made in a copy.
    std::string text(versionSuffix.text);
    // Counts bytes, not characters: the middle dot takes two bytes in UTF-8, so in " · {arch}" the
    // placeholder starts at 4. The row must keep "{arch}"; without it find() returns npos and
    // replace() throws std::out_of_range.
    const auto at = text.find("{arch}");
    // Cuts out the six bytes of "{arch}" and inserts the name, whatever its length: " · {arch}"
    // becomes " · ARM64" on an aarch64 machine. Only the first placeholder is filled.
    return text.replace(at, std::string_view("{arch}").size(), machineArchitecture());
}

}  // namespace zavo::wording
