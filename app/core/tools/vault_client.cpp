// The vault client from the command line, for tests and labs:
//   zavo-vault-client check
//   zavo-vault-client store FILE     (prints the account)
//   zavo-vault-client remove ACCOUNT
// Prints "ok", "account <account>" or "error <domain> <code> <text>"; exits 0
// on success, 1 on an error. Never prints a profile's text.
#include <asio/io_context.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "zavo/app/direct_profile_client.hpp"

namespace {

int report(const std::optional<zavo::DomainError>& error) {
    if (error) {
        std::printf("error %s %lld %s\n", error->domain().c_str(), static_cast<long long>(error->code()),
                    error->localizedDescription().c_str());
        return 1;
    }
    std::printf("ok\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc >= 2 ? argv[1] : "";
    if (!((command == "check" && argc == 2) || ((command == "store" || command == "remove") && argc == 3))) {
        std::fprintf(stderr, "usage: %s check | store FILE | remove ACCOUNT\n", argv[0]);
        return 64;
    }
    asio::io_context io;
    zavo::DirectProfileClient client(io, zavo::DirectProfileClient::Environment::current());
    int status = 1;
    if (command == "check") {
        client.checkVersion([&](zavo::DirectProfileClient::Result result) { status = report(result); });
    } else if (command == "remove") {
        client.remove(argv[2], [&](zavo::DirectProfileClient::Result result) { status = report(result); });
    } else {
        std::ifstream in(argv[2], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[2]);
            return 66;
        }
        std::stringstream text;
        text << in.rdbuf();
        client.store(text.str(), [&](zavo::DirectProfileClient::StoreResult result) {
            if (const auto* account = std::get_if<std::string>(&result)) {
                std::printf("account %s\n", account->c_str());
                status = 0;
            } else {
                status = report(std::get<zavo::DomainError>(result));
            }
        });
    }
    io.run();
    return status;
}
