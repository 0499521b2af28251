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
    // As on the control socket: a user holds a few connections, a frame must
    // arrive whole (and an answer be taken) in time, and a connection that
    // asks nothing goes after a minute. The app asks once per import.
    options.maxConnectionsPerUid = 16;
    options.maxConnections = 128;
    options.frameTimeout = std::chrono::seconds(10);
    options.idleTimeout = std::chrono::seconds(60);
    // A stop lets the calls already running answer (see the destructor).
    options.endConnectionsWithListener = false;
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
    // Calls of this connection waiting or running; guarded by workers->mutex.
    auto queued = std::make_shared<std::size_t>(0);
    auto channel = xpc::CallChannel::attach(connection);
    channel->setRequestHandler([weak = std::weak_ptr(connection), workers, session, checks, strand, queued](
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
        // Gives the call's place in the queues back however its work ends:
        // run, dropped, or destroyed unrun with the pool.
        // While it has calls, the connection is not idle (see the listener's
        // idle limit), however long the queue takes.
        struct Place {
            std::shared_ptr<Workers> workers;
            std::shared_ptr<std::size_t> queued;
            std::weak_ptr<xpc::Connection> connection;
            Place(std::shared_ptr<Workers> w, std::shared_ptr<std::size_t> q, std::weak_ptr<xpc::Connection> c)
                : workers(std::move(w)), queued(std::move(q)), connection(std::move(c)) {}
            Place(const Place&) = delete;
            Place& operator=(const Place&) = delete;
            ~Place() {
                bool idle = false;
                {
                    std::lock_guard lock(workers->mutex);
                    idle = --*queued == 0;
                    --workers->queued;
                }
                if (auto c = connection.lock(); c && idle) c->hold(false);
            }
        };
        std::shared_ptr<Place> place;  // released after the lock below
        bool overConnection = false;
        {
            std::lock_guard lock(workers->mutex);
            if (workers->pool == nullptr) {
                return;  // stopping: the responder answers "unanswered"
            }
            if (*queued >= maximumQueuedCallsPerConnection) {
                overConnection = true;
            } else if (workers->queued >= maximumQueuedCalls) {
                // The responder answers "unanswered" as it goes: this caller
                // fails now and may try again; nobody else is held up.
                return;
            } else {
                ++*queued;
                ++workers->queued;
                place = std::make_shared<Place>(workers, queued, weak);
                self->hold(true);
                asio::post(*strand, [weak, session, place, request = std::move(*request),
                                     responder = std::move(responder)]() mutable {
                    // Work of a connection that has ended is dropped before
                    // it touches the store: nobody would learn its result, and
                    // a profile whose account nobody knows only takes up the
                    // owner's room.
                    const auto owner = weak.lock();
                    if (!owner || !owner->valid()) {
                        return;
                    }
                    responder.reply(DirectProfileVault::encode(session->handle(request)));
                });
            }
        }
        if (overConnection) {
            // The app waits for each answer before it asks again; a peer that
            // piles up calls is not the app at work.
            self->invalidate();
        }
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
    // Items name the registered program, read now while this process still
    // is that file; without one nothing could ever be stored or read.
    const auto program = SystemProfileVault::registeredProgram(configuration.ownBundle);
    if (!program) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(invalidConfigurationMessage.size()),
                     invalidConfigurationMessage.data());
        std::abort();
    }
    SystemProfileVault::setTrustedProgram(program);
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
