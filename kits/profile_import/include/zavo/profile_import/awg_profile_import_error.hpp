// Why a profile text or a QR/clipboard payload was refused. The descriptions
// are fixed English texts that the app shows as they are.
#pragma once

#include <exception>
#include <string>

namespace zavo {

// A copyable value made through the named factories, since the constructor is private. That keeps
// the kind, its payloads and the message in step with each other.
class AWGProfileImportError : public std::exception {
public:
    enum class Case {
        missingSection,
        invalidLine,
        unsupportedKey,
        missingRequiredValue,
        invalidKeyMaterial,
        emptyPayload,
        unsupportedAmneziaVPNBundle,
        unsupportedPayload,
        ambiguousConfiguration,
        payloadTooLarge,
    };

    // Arguments are taken by value so that the factories can move them into the fields.
    static AWGProfileImportError missingSection(std::string name);
    static AWGProfileImportError invalidLine(std::string reason);
    static AWGProfileImportError unsupportedKey(std::string section, std::string key);
    static AWGProfileImportError missingRequiredValue(std::string section, std::string key);
    static AWGProfileImportError invalidKeyMaterial(std::string name);
    static AWGProfileImportError emptyPayload();
    static AWGProfileImportError unsupportedAmneziaVPNBundle();
    static AWGProfileImportError unsupportedPayload();
    static AWGProfileImportError ambiguousConfiguration();
    static AWGProfileImportError payloadTooLarge();

    Case kind() const { return kind_; }

    // Payloads; empty for the cases that do not carry them.
    const std::string& name() const { return name_; }      // missingSection, invalidKeyMaterial
    const std::string& reason() const { return reason_; }  // invalidLine
    const std::string& section() const { return section_; }  // unsupportedKey, missingRequiredValue
    const std::string& key() const { return key_; }          // unsupportedKey, missingRequiredValue

    // Returns a copy that outlives the exception, while the pointer from what() is good only as
    // long as this object exists and is unchanged.
    std::string errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // The description is left out because the factories derive it from the kind and the payloads,
    // so equal errors carry equal texts.
    friend bool operator==(const AWGProfileImportError& a, const AWGProfileImportError& b) {
        return a.kind_ == b.kind_ && a.name_ == b.name_ && a.reason_ == b.reason_ && a.section_ == b.section_ &&
               a.key_ == b.key_;
    }

private:
    explicit AWGProfileImportError(Case kind) : kind_(kind) {}
    // Returns the object itself so that a factory can build and describe in one expression.
    AWGProfileImportError& describe(std::string text) {
        description_ = std::move(text);
        return *this;
    }

    Case kind_;
    std::string name_;
    std::string reason_;
    std::string section_;
    std::string key_;
    // Stored as finished text because what() is noexcept and hands out a pointer, so it cannot
    // compose a string on demand.
    std::string description_;
};

}  // namespace zavo
