import QtQuick
import QtTest
import Velkora 1.0
import Velkora.Testing 1.0
import "../../qml"

Item {
    id: root
    width: 1100
    height: 900

    Component { id: routingComponent; RoutingView { width: root.width } }
    Component { id: sheetComponent; ImportSheet {} }
    Component { id: menuComponent; MenuWindow { } }
    Component { id: otherWindowComponent; Window { width: 200; height: 100 } }

    function findNamed(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        const children = item.children ? item.children : []
        for (let i = 0; i < children.length; ++i) {
            const found = findNamed(children[i], name)
            if (found) return found
        }
        if (item.contentItem && item.contentItem !== item) {
            const inner = findNamed(item.contentItem, name)
            if (inner) return inner
        }
        return null
    }
    function shownTexts(item) {
        let all = []
        if (!item || !item.visible) return all
        if (item.text !== undefined && typeof item.text === "string") all.push(item.text)
        const children = item.children ? item.children : []
        for (let i = 0; i < children.length; ++i) all = all.concat(shownTexts(children[i]))
        return all
    }

    TestCase {
        name: "RoutingScreen"
        when: windowShown

        property var view: null

        function init() {
            if (!App.isConfigured) verify(World.importProfile())
            World.setStatus(1)
            App.screen = 1
            view = createTemporaryObject(routingComponent, root)
            verify(view)
            Routing.load()
            waitForRendering(view)
        }
        function cleanup() {
            App.dismissMessage()
            App.screen = 0
        }
        function save() {
            const button = findNamed(view, "saveRoutingButton")
            verify(button && button.enabled)
            mouseClick(button)
            World.run()
        }

        function test_sitesWithNothingSelectedIsRefused() {
            mouseClick(findNamed(view, "routing.sites"))
            for (const service of Routing.services) Routing.setService(service.id, false)
            save()
            const notice = findNamed(view, "routingError")
            verify(notice.visible)
            compare(Routing.error, "Выберите хотя бы один сервис или добавьте свой сайт.")
            verify(shownTexts(notice).indexOf("Выберите хотя бы один сервис или добавьте свой сайт.") >= 0)
            compare(App.hasMessage, false)
        }

        function test_aTypedSiteIsAddedBySaving() {
            mouseClick(findNamed(view, "routing.sites"))
            for (const service of Routing.services) Routing.setService(service.id, false)
            const field = findNamed(view, "siteField")
            mouseClick(field)
            for (const c of "wikipedia.org") keyClick(c)
            compare(Routing.newDomain, "wikipedia.org")
            save()
            compare(Routing.error, "")
            compare(Routing.newDomain, "")
            compare(App.message, "Маршрутизация сохранена. Можно подключаться.")
            verify(World.hasSavedRouting())
        }

        function test_ipRules_data() {
            return [
                { tag: "no networks", routes: "\n\n", error: "Добавьте хотя бы одну IP-сеть.", saved: false },
                { tag: "networks", routes: "203.0.113.0/24\n\n2001:db8::/32", error: "", saved: true },
            ]
        }
        function test_ipRules(data) {
            if (!Routing.advanced) mouseClick(findNamed(view, "advancedDisclosure"))
            const toggle = findNamed(view, "useIPRulesSwitch")
            tryVerify(function() { return toggle.visible })
            if (!Routing.useIPRules) mouseClick(toggle)
            verify(Routing.useIPRules)
            const editor = findNamed(view, "routesEditor")
            tryVerify(function() { return editor.visible })
            editor.text = data.routes
            compare(Routing.routes, data.routes)
            save()
            compare(Routing.error, data.error)
            compare(App.message === "Маршрутизация сохранена. Можно подключаться.", data.saved)
            if (data.saved) {
                compare(World.savedPolicyMode(), "includeOnly")
                verify(!World.hasSavedRouting())
            }
        }

        function test_connectedLocksTheScreen() {
            World.setStatus(3)
            verify(!findNamed(view, "saveRoutingButton").enabled)
            // The reason, with the lock, above the area it locks.
            const lock = findNamed(view, "routingLock")
            const editing = findNamed(view, "routingEditing")
            verify(lock.visible)
            compare(lock.text, "Отключите VPN, чтобы изменить маршрут.")
            verify(shownTexts(lock).indexOf("Отключите VPN, чтобы изменить маршрут.") >= 0)
            verify(lock.y + lock.height <= editing.y)
            // The area fades as a whole; its switches and rows add no fading
            // of their own, so they and their descriptions look alike.
            verify(!editing.enabled)
            verify(editing.opacity < 1)
            for (const name of ["routing.smart", "bypassSwitch", "advancedDisclosure"])
                compare(findNamed(view, name).opacity, 1, name)
            World.setStatus(1)
            verify(findNamed(view, "saveRoutingButton").enabled)
            verify(!lock.visible)
            compare(editing.opacity, 1)
        }
    }

    TestCase {
        name: "ImportSheet"
        when: windowShown

        property var sheet: null

        function init() {
            World.holdActivation(false)
            World.setStatus(1)
            sheet = createTemporaryObject(sheetComponent, root)
            verify(sheet)
            App.showImport = true
            tryVerify(function() { return sheet.opened })
        }
        function cleanup() {
            App.showImport = false
        }
        function button(name) { return findNamed(sheet.contentItem, name) }

        function test_anUnreadableFileStaysOnTheSheet() {
            World.pickFile(World.missingFile())
            mouseClick(button("chooseFileButton"))
            tryVerify(function() { World.run(); return !Importer.busy })
            const error = button("importError")
            verify(error.visible)
            compare(Importer.error, "Не удалось прочитать профиль. Выберите .conf или чёткое изображение с одним QR-кодом.")
            verify(sheet.opened)
            verify(button("chooseFileButton").enabled)
        }

        function test_busyImportCannotBeClosed() {
            World.removeProfile()
            World.holdActivation(true)
            World.setClipboard(World.profileText())
            const before = World.pendingActivations()
            mouseClick(button("pasteButton"))
            tryVerify(function() { World.run(); return World.pendingActivations() > before })
            verify(Importer.busy)
            verify(!button("chooseFileButton").enabled)
            verify(!button("pasteButton").enabled)
            verify(!button("closeImportButton").enabled)
            verify(shownTexts(sheet.contentItem).indexOf("Подготавливаем VPN…") >= 0)
            keyClick(Qt.Key_Escape)
            World.run()
            verify(sheet.opened)
            verify(App.showImport)
            World.approve()
            tryVerify(function() { World.run(); return !Importer.busy })
            tryVerify(function() { return !sheet.opened })
            verify(!App.showImport)
            verify(App.isConfigured)
        }

        function test_escapeClosesAnIdleSheet() {
            keyClick(Qt.Key_Escape)
            tryVerify(function() { return !sheet.opened })
            tryVerify(function() { return !App.showImport })
        }
    }

    TestCase {
        name: "TrayWindow"
        when: windowShown

        // Top-level windows, as the app has them (made without a parent): a
        // window whose transient parent is active counts as active itself.
        property var menu: null
        property var other: null
        function init() {
            menu = menuComponent.createObject(null)
            other = otherWindowComponent.createObject(null)
        }
        function cleanup() {
            menu.destroy()
            other.destroy()
        }

        function test_closesWhenAnotherWindowTakesTheFocus() {
            verify(menu && other)
            menu.show()
            menu.requestActivate()
            tryVerify(function() { return menu.active })
            other.show()
            other.requestActivate()
            tryVerify(function() { return !menu.visible })
            // Shown again at once (the click on the tray icon that took the
            // focus away asks for it): it stays closed, as a menu would.
            menu.show()
            tryVerify(function() { return !menu.visible })
            // Asked for later, it opens and stays.
            wait(450)
            menu.show()
            wait(100)
            verify(menu.visible)
            menu.hide()
        }
    }
}
