// Turns a source into profile text: a file (text, or a picture holding one
// QR code), standard input, or the desktop clipboard's contents. It does not
// interpret the text; the VPN manager's import does. Size rules are checked
// before reading and before decoding, so a hostile file costs little.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zavo/app/main_executor.hpp"

namespace zavo::app {

enum class ProfileImportIOError { invalidFile, sizeLimit, missingQRCode, ambiguousQRCode };

std::string_view describe(ProfileImportIOError error);

// What the desktop clipboard holds, as the app reads it.
struct ClipboardContents {
    std::optional<std::string> text;
    std::optional<std::vector<std::uint8_t>> png;
    std::optional<std::vector<std::uint8_t>> tiff;
};

namespace ProfileImporter {

inline constexpr std::uint64_t maximumFileBytes = 12'582'912;
inline constexpr std::size_t maximumTextBytes = 524'288;
inline constexpr std::size_t maximumClipboardImageBytes = 12'582'912;
inline constexpr std::int64_t maximumPictureSide = 8'192;
inline constexpr std::int64_t maximumPictureArea = 24'000'000;
// The one text shown for every reading failure.
inline constexpr std::string_view readFailureText =
    "Не удалось прочитать профиль. Выберите .conf или чёткое изображение с одним QR-кодом.";

using Result = std::variant<std::string, ProfileImportIOError>;

// "png", "jpg", "jpeg", "heic", "tiff" in any letter case.
bool isPictureExtension(const std::filesystem::path& path);
bool isValidUTF8(std::string_view text);

Result readFile(const std::filesystem::path& path);
// Runs readFile on a worker thread; `done` runs on the main executor.
void readFile(MainExecutor& executor, std::filesystem::path path, std::function<void(Result)> done);
Result readStream(std::istream& input);
Result readClipboard(const ClipboardContents& contents);
// Runs readClipboard on a worker thread; `done` runs on the main executor.
void readClipboard(MainExecutor& executor, ClipboardContents contents, std::function<void(Result)> done);
// The payload of the single QR code in a picture.
Result decodeQR(std::span<const std::uint8_t> bytes);

}  // namespace ProfileImporter

}  // namespace zavo::app
