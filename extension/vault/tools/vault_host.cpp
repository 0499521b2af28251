// Runs the profile vault's listener on its own, as the service process does,
// for tests and labs that need the real service without the tunnel parts.
//   zavo-vault-host RUNTIME-DIR KEYCHAIN-DIR
// The descriptions come from the usual places (ZAVO_BUNDLE_DIR first). Stops
// on SIGTERM or SIGINT.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdio>

#include "zavo/vault/profile_vault_listener.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s RUNTIME-DIR KEYCHAIN-DIR\n", argv[0]);
        return 64;
    }
    asio::io_context io;
    asio::signal_set signals(io, SIGTERM, SIGINT);
    std::unique_ptr<zavo::ProfileVaultListener> listener;
    try {
        listener = zavo::startProfileVaultListener(io, argv[1], argv[2]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vault host: %s\n", error.what());
        return 1;
    }
    signals.async_wait([&](std::error_code, int) {
        listener.reset();
        io.stop();
    });
    io.run();
    return 0;
}
