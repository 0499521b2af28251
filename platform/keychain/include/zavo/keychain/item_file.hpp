// The on-disk form of one generic-password item:
//   "ZKC1\n", one line of compact JSON with the attributes, "\n", the data.
// The data is kept as is after the attribute line, so an item file ends with
// exactly the bytes that were stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::keychain {

// Who may read an item: an access object with a description and the
// executables (absolute paths) trusted to use it.
struct Access {
    std::string description;
    std::vector<std::string> trustedApplications;

    friend bool operator==(const Access&, const Access&) = default;
};

struct ItemFile {
    std::string service;
    std::string account;
    std::optional<std::string> accessGroup;  // the per-user store's items
    std::optional<Access> access;            // the system store's items
    std::string data;

    std::string encode() const;
    // Nothing for anything but the form above with its attributes well typed.
    static std::optional<ItemFile> decode(std::string_view bytes);

    friend bool operator==(const ItemFile&, const ItemFile&) = default;
};

// The file name of the item (service, account): a digest, so no attribute
// text ever steers a path.
std::string itemFileName(std::string_view service, std::string_view account);

// The absolute path of this process's executable, as an access object names
// it; nothing when it cannot be read.
std::optional<std::string> currentExecutable();

}  // namespace zavo::keychain
