// One vault call, start to finish:
//   contract checks -> connect -> check the listener is the service ->
//   version call -> (same version) operation call -> finish
// with three competing finishers (the answer, the connection ending, the
// time limit); the first one wins and the others find nothing to do.
#include "zavo/app/direct_profile_client.hpp"

#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <cstdlib>
#include <mutex>
#include <random>

#include "zavo/common/direct_profile_vault.hpp"
#include "zavo/xpc/call_channel.hpp"
#include "zavo/xpc/code_requirement.hpp"

namespace zavo {

namespace {

using Outcome = std::variant<std::monostate, std::string, DomainError>;

// The state one call shares between its finishers.
struct VaultReply {
    // Guards the continuation, whose presence is what decides the race between the finishers. The
    // connection and the timer are set up before several finishers can compete.
    std::mutex lock;
    std::function<void(Outcome)> continuation;  // taken by the one finisher that wins
    std::shared_ptr<xpc::Connection> connection;
    std::unique_ptr<asio::steady_timer> timer;
};

// Ends the call once. The first caller takes the continuation under the lock; later ones find it
// empty and return. The teardown and the continuation run after the lock is released, so a
// finisher triggered by either of them can enter without a deadlock.
void finish(const std::shared_ptr<VaultReply>& reply, Outcome outcome) {
    std::function<void(Outcome)> continuation;
    {
        std::lock_guard guard(reply->lock);
        continuation = std::move(reply->continuation);
        // A moved-from std::function may hold anything, so it is emptied explicitly; the check for
        // an empty one depends on it.
        reply->continuation = nullptr;
    }
    if (!continuation) {
        return;
    }
    if (reply->connection) {
        // The handlers hold the reply and the reply holds the connection. Removing them breaks
        // that ring, so the objects can be freed, and keeps the invalidation below from calling
        // back into finish.
        reply->connection->setInterruptionHandler(nullptr);
        reply->connection->setInvalidationHandler(nullptr);
        reply->connection->invalidate();
    }
    if (reply->timer) {
        // The timer belongs to the loop; it is cancelled there.
        asio::post(reply->timer->get_executor(), [reply] { reply->timer->cancel(); });
    }
    continuation(std::move(outcome));
}

// One text serves all the ways of not reaching the service: no connection, a failed identity
// check, a timeout or an unreadable answer. The caller cannot tell them apart by the error.
DomainError unavailable() { return DirectVPNContract::failure(DirectProfileClient::unavailableText); }

// Builds a random version 4 UUID in lower case: 16 random bytes, of which 6 bits are then fixed.
std::string freshIdentifier() {
    std::random_device random;
    std::uint8_t bytes[16];
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    // Keeps the low four bits and sets the high ones to 4, so 0xff becomes 0x4f. The next line
    // sets the top two bits to 10 in the same way, and 0xff becomes 0xbf.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 1
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0xf]);
    }
    return text;
}

using Body = std::function<void(const std::shared_ptr<xpc::CallChannel>&, const std::shared_ptr<VaultReply>&)>;

// Carries out the steps that the operations share and hands over to body once the versions agree.
// From then on body has the duty to call finish on the reply; until it does, only a lost
// connection or the time limit ends the call.
void request(asio::io_context& io, const DirectProfileClient::Environment& environment, Body body,
             std::function<void(Outcome)> continuation) {
    std::string serviceName;
    std::string requirementText;
    try {
        serviceName =
            DirectVPNContract::serviceName(environment.appBundle.string(DirectVPNContract::machServiceKey));
        requirementText = DirectVPNContract::requirement(
            DirectVPNContract::extensionIdentifier,
            environment.appBundle.string(DirectVPNContract::teamIdentifierKey));
    } catch (const DomainError& error) {
        // Posted instead of called directly, so the caller does not get its completion while it is
        // still inside store or remove. The other early exit below does the same.
        asio::post(io, [continuation, error] { continuation(error); });
        return;
    }
    const auto requirement = xpc::CodeRequirement::parse(requirementText);

    auto reply = std::make_shared<VaultReply>();
    reply->continuation = std::move(continuation);

    std::error_code error;
    const auto socketPath = environment.runtimeDirectory / (serviceName + ".sock");
    // The limit is the largest vault message plus the envelope header, so a message of the full
    // permitted size still fits.
    auto connection = xpc::Connection::connect(
        io, socketPath, {DirectProfileVault::maximumMessageBytes + xpc::CallEnvelope::headerSize}, error);
    // Only the service itself may answer: root, on a socket only root could
    // have made, running its registered program where we can see it.
    if (!connection || !requirement ||
        xpc::checkPrivilegedService(connection->peer(), socketPath, *requirement, environment.extensionBundle) !=
            xpc::CodeIdentityResult::satisfied) {
        if (connection) {
            // Invalidated directly, because the reply does not own this connection yet and finish
            // would not see it.
            connection->invalidate();
        }
        asio::post(io, [reply] { finish(reply, unavailable()); });
        return;
    }
    reply->connection = connection;
    // A missing version becomes an empty string, which is later treated as a mismatch.
    const auto appVersion = environment.appBundle.string(DirectVPNContract::bundleVersionKey).value_or("");

    // Everything a finisher touches is in place before the first one can run.
    reply->timer = std::make_unique<asio::steady_timer>(io, environment.timeLimit);
    auto channel = xpc::CallChannel::attach(connection);
    connection->setInterruptionHandler([reply] { finish(reply, unavailable()); });
    connection->setInvalidationHandler([reply] { finish(reply, unavailable()); });
    // One timer covers both the version call and the operation; it is not restarted between them.
    // A set waitError means that finish has cancelled it, so the call is already over.
    reply->timer->async_wait([reply](std::error_code waitError) {
        if (!waitError) {
            finish(reply, unavailable());
        }
    });
    connection->resume();

    // The version is asked first so that a service of another version never receives the store or
    // remove request. The callback holds the channel, which keeps it alive until the answer
    // arrives.
    channel->call(DirectProfileVault::encode(DirectProfileVault::Request::version()),
                  [reply, channel, appVersion, body](std::optional<xpc::Bytes> answer) {
                      if (!answer) {
                          finish(reply, unavailable());
                          return;
                      }
                      const auto decoded = DirectProfileVault::decodeReply(*answer, DirectProfileVault::Selector::version);
                      if (!decoded) {
                          finish(reply, unavailable());  // not the interface we speak
                          return;
                      }
                      // An empty version of our own is refused even if the service answers with an
                      // empty one too, so two unknown versions do not pass as equal.
                      if (appVersion.empty() || decoded->text != appVersion) {
                          finish(reply, DirectVPNContract::failure(DirectProfileClient::versionMismatchText));
                          return;
                      }
                      body(channel, reply);
                  });
}

}  // namespace

// The runtime directory from the environment is used only when it is an absolute path; an unset,
// empty or relative value falls back to the default.
DirectProfileClient::Environment DirectProfileClient::Environment::current() {
    Environment environment;
    environment.appBundle = BundleInfo::forIdentifier(appBundleIdentifier);
    environment.extensionBundle = BundleInfo::forIdentifier(extensionBundleIdentifier);
    const char* runtime = std::getenv("ZAVO_RUNTIME_DIR");
    environment.runtimeDirectory = runtime != nullptr && runtime[0] == '/' ? runtime : "/run/zavo";
    environment.uid = static_cast<std::uint32_t>(::getuid());
    return environment;
}

// The identifier is chosen here and sent along with the text. The service answers with the name of
// the account it used, which is compared with the one computed from this user and identifier.
void DirectProfileClient::store(std::string text, std::function<void(StoreResult)> completion) {
    const auto identifier = freshIdentifier();
    const auto uid = environment_.uid;
    Body body = [text = std::move(text), identifier](const std::shared_ptr<xpc::CallChannel>& channel,
                                                      const std::shared_ptr<VaultReply>& reply) {
        channel->call(DirectProfileVault::encode(DirectProfileVault::Request::store(text, identifier)),
                      [reply](std::optional<xpc::Bytes> answer) {
                          const auto decoded =
                              answer ? DirectProfileVault::decodeReply(*answer, DirectProfileVault::Selector::store)
                                     : std::nullopt;
                          // The order matters: an unreadable answer, then the service's own error,
                          // then an answer without an account. Only what is left counts as a
                          // stored profile.
                          if (!decoded) {
                              finish(reply, unavailable());
                          } else if (decoded->error) {
                              finish(reply, *decoded->error);
                          } else if (!decoded->text) {
                              finish(reply, DirectVPNContract::failure(noAccountText));
                          } else {
                              finish(reply, *decoded->text);
                          }
                      });
    };
    request(io_, environment_, std::move(body),
            [completion = std::move(completion), identifier, uid](Outcome outcome) {
                if (auto* error = std::get_if<DomainError>(&outcome)) {
                    completion(*error);
                    return;
                }
                const auto* account = std::get_if<std::string>(&outcome);
                try {
                    // The account must be exactly ours: this user, this identifier.
                    const auto expected = DirectVPNContract::account(uid, identifier);
                    // account is null when the outcome holds no string. A different account is
                    // reported as an error, so the caller does not keep a reference to an entry
                    // that is not its own.
                    if (account == nullptr || *account != expected) {
                        completion(DirectVPNContract::failure(wrongAccountText));
                        return;
                    }
                    completion(expected);
                } catch (const DomainError& error) {
                    completion(error);
                }
            });
}

// Success carries no value: any readable answer without an error ends as monostate, and the
// completion gets nullopt.
void DirectProfileClient::remove(std::string account, std::function<void(Result)> completion) {
    Body body = [account = std::move(account)](const std::shared_ptr<xpc::CallChannel>& channel,
                                                const std::shared_ptr<VaultReply>& reply) {
        channel->call(DirectProfileVault::encode(DirectProfileVault::Request::remove(account)),
                      [reply](std::optional<xpc::Bytes> answer) {
                          const auto decoded =
                              answer ? DirectProfileVault::decodeReply(*answer, DirectProfileVault::Selector::remove)
                                     : std::nullopt;
                          if (!decoded) {
                              finish(reply, unavailable());
                          } else if (decoded->error) {
                              finish(reply, *decoded->error);
                          } else {
                              finish(reply, std::monostate{});
                          }
                      });
    };
    request(io_, environment_, std::move(body), [completion = std::move(completion)](Outcome outcome) {
        if (auto* error = std::get_if<DomainError>(&outcome)) {
            completion(*error);
        } else {
            completion(std::nullopt);
        }
    });
}

// The comparison in request() is the whole check, so the body has nothing left to send and
// finishes at once. A mismatch never gets as far as the body and arrives as an error.
void DirectProfileClient::checkVersion(std::function<void(Result)> completion) {
    Body body = [](const std::shared_ptr<xpc::CallChannel>&, const std::shared_ptr<VaultReply>& reply) {
        finish(reply, std::monostate{});
    };
    request(io_, environment_, std::move(body), [completion = std::move(completion)](Outcome outcome) {
        if (auto* error = std::get_if<DomainError>(&outcome)) {
            completion(*error);
        } else {
            completion(std::nullopt);
        }
    });
}

}  // namespace zavo
