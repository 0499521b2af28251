// What the app asks of the desktop it runs on: the colour scheme and
// reduced-motion preferences, the settings application, the clipboard and
// the file picker. SystemDesktop asks the real desktop; tests and the
// gallery give their own.
#pragma once

#include <functional>
#include <optional>

#include <QString>

#include "zavo/app/profile_importer.hpp"

namespace zavo::ui {

class Desktop {
public:
    enum class OpenResult { opened, failed, notFound };
    virtual ~Desktop() = default;
    virtual bool prefersDarkScheme() const = 0;
    virtual bool prefersReducedMotion() const = 0;
    // A settings application is installed (the setup card offers to open it
    // only then).
    virtual bool hasSystemSettings() const = 0;
    virtual OpenResult openSystemSettings() = 0;
    virtual app::ClipboardContents readClipboard() = 0;
    // Shows the file picker without blocking; `chosen` runs with the chosen
    // file, or not at all when the user cancels.
    virtual void chooseProfileFile(std::function<void(QString path)> chosen) = 0;
    // A compositor blends transparent window pixels with what lies below
    // (windows without a frame can then round their corners and cast a
    // shadow). Without one those pixels show black, so the default is no.
    virtual bool composited() const { return false; }
};

class SystemDesktop : public Desktop {
public:
    bool prefersDarkScheme() const override;
    bool prefersReducedMotion() const override;
    bool hasSystemSettings() const override;
    OpenResult openSystemSettings() override;
    app::ClipboardContents readClipboard() override;
    void chooseProfileFile(std::function<void(QString path)> chosen) override;
    bool composited() const override;

    // The file picker's filters, in order: any file, text, PNG, JPEG, HEIC, TIFF.
    static QStringList fileFilters();
};

}  // namespace zavo::ui
