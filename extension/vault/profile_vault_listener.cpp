#include "zavo/vault/profile_vault_listener.hpp"

#include "zavo/keychain/system_keychain.hpp"

#include <sys/stat.h>

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "zavo/common/direct_profile_vault.hpp"
#include "zavo/common/direct_vpn_contract.hpp"
#include "zavo/vault/profile_vault_session.hpp"
#include "zavo/vault/system_profile_vault.hpp"

namespace zavo {

namespace {

struct Checks {
    xpc::CodeRequirement requirement;
    BundleInfo appBundle;
};

}  // namespace

ProfileVaultListener::ProfileVaultListener(asio::io_context& io, Configuration configuration)
    : appBundle_(std::move(configuration.appBundle)) {
    requirement_ =
        DirectVPNContract::requirement(DirectVPNContract::appIdentifier,
                                       configuration.ownBundle.string(DirectVPNContract::teamIdentifierKey));
    const auto serviceName =
        DirectVPNContract::serviceName(configuration.ownBundle.string(DirectVPNContract::machServiceKey));
    // The requirement text is what the peer is held to; read it back rather
    // than trusting the pieces it was built from.
    const auto parsed = xpc::CodeRequirement::parse(requirement_);
    if (!parsed) {
        throw DirectVPNContract::failure(DirectVPNContract::text::signatureCheckFailed);
    }
    parsedRequirement_ = *parsed;
    version_ = configuration.ownBundle.string(DirectVPNContract::bundleVersionKey).value_or("");

    workersState_ = std::make_shared<Workers>();
    workersState_->pool = &workers_;

    std::error_code ignored;
    if (!std::filesystem::exists(configuration.runtimeDirectory, ignored)) {
        std::filesystem::create_directories(configuration.runtimeDirectory, ignored);
        std::filesystem::permissions(configuration.runtimeDirectory, std::filesystem::perms(0755), ignored);
    }
    const auto path = configuration.runtimeDirectory / (serviceName + ".sock");
    // Anyone may connect; who is served is decided per connection.
    xpc::Listener::Options options{std::filesystem::perms(0666),
                                   DirectProfileVault::maximumMessageBytes + xpc::CallEnvelope::headerSize};
    listener_ = std::make_unique<xpc::Listener>(
        io, path, options, [this](const std::shared_ptr<xpc::Connection>& c) { return shouldAcceptNewConnection(c); });
}

ProfileVaultListener::~ProfileVaultListener() {
    listener_.reset();
    {
        std::lock_guard lock(workersState_->mutex);
        workersState_->pool = nullptr;
    }
    // Calls already running finish and answer; nothing new starts.
    workers_.join();
}

const std::filesystem::path& ProfileVaultListener::socketPath() const {
    return listener_->path();
}

bool ProfileVaultListener::shouldAcceptNewConnection(const std::shared_ptr<xpc::Connection>& connection) {
    const auto& peer = connection->peer();
    // System and service accounts are never served.
    if (peer.uid <= 499) {
        return false;
    }
    if (xpc::checkCodeIdentity(peer, parsedRequirement_, appBundle_) != xpc::CodeIdentityResult::satisfied) {
        return false;
    }
    auto workers = workersState_;
    auto session = std::make_shared<const ProfileVaultSession>(static_cast<std::uint32_t>(peer.uid), version_);
    auto checks = std::make_shared<const Checks>(Checks{parsedRequirement_, appBundle_});
    auto strand = std::make_shared<asio::strand<asio::thread_pool::executor_type>>(asio::make_strand(workers_));
    auto channel = xpc::CallChannel::attach(connection);
    channel->setRequestHandler([weak = std::weak_ptr(connection), workers, session, checks, strand](
                                   xpc::Bytes body, xpc::CallChannel::Responder responder) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // The process must still be the app: a peer that replaced its
        // program after connecting is cut off.
        if (xpc::checkCodeIdentity(self->peer(), checks->requirement, checks->appBundle) !=
            xpc::CodeIdentityResult::satisfied) {
            self->invalidate();
            return;
        }
        auto request = DirectProfileVault::decodeRequest(body);
        if (!request) {
            self->invalidate();
            return;
        }
        std::lock_guard lock(workers->mutex);
        if (workers->pool == nullptr) {
            return;
        }
        asio::post(*strand, [session, request = std::move(*request), responder = std::move(responder)]() mutable {
            responder.reply(DirectProfileVault::encode(session->handle(request)));
        });
    });
    return true;
}

std::unique_ptr<ProfileVaultListener> startProfileVaultListener(asio::io_context& io,
                                                                const std::filesystem::path& runtimeDirectory,
                                                                const std::filesystem::path& keychainDirectory) {
    ProfileVaultListener::Configuration configuration{runtimeDirectory,
                                                      BundleInfo::forIdentifier(extensionBundleIdentifier),
                                                      BundleInfo::forIdentifier(appBundleIdentifier)};
    SystemProfileVault::setKeychainDirectory(keychainDirectory);
    // Opening the store sweeps the scratch files of a writer killed mid-write,
    // so a restarted service starts clean before it serves anyone. A store that
    // cannot be opened now fails each call later with its own status.
    {
        std::unique_ptr<keychain::SystemKeychain> store;
        (void)keychain::SystemKeychain::open(keychainDirectory, store);
    }
    try {
        return std::make_unique<ProfileVaultListener>(io, std::move(configuration));
    } catch (const DomainError&) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(invalidConfigurationMessage.size()),
                     invalidConfigurationMessage.data());
        std::abort();
    }
}

}  // namespace zavo
