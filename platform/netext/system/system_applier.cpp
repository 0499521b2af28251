// The Linux settings applier. Every change is first added to the record in
// the state directory, then made; a change that is undone is made first and
// then dropped from the record. So the record names at least what is applied
// at any moment, and a crash leaves nothing the next start cannot find.
//
// Order of applying: the link (MTU, queue, up), addresses, routes of our
// table, the policy rules that divert traffic into it, DNS. Undoing runs the
// other way round, so traffic stops being diverted before its routes go.
#include "zavo/netext/system/system_applier.hpp"

#include <algorithm>
#include <mutex>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "zavo/netext/system/applied_record.hpp"
#include "zavo/netext/system/resolv_conf.hpp"
#include "zavo/netext/system/settings_plan.hpp"

namespace zavo::netext {
namespace system {

namespace {

constexpr std::size_t kRecordLimit = 4 << 20;

bool hasItems(const AppliedRecord& r) {
    return !r.addresses.empty() || !r.routes.empty() || !r.rules.empty() || r.resolvConf || r.resolved || r.guard;
}

template <typename T>
bool contains(const std::vector<T>& list, const T& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

template <typename T>
void eraseItem(std::vector<T>& list, const T& item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

struct UndoResult {
    AppliedRecord remaining;
    std::vector<std::string> errors;
};

// Undoes the items `record` names, touching nothing else. "Already gone"
// counts as undone, so running it twice is harmless. The guard goes last:
// until then nothing meant for the tunnel leaves another way.
UndoResult undoItems(RoutingControl& routing, ResolvedLinkControl* resolved, FirewallControl* firewall,
                     const std::filesystem::path& stateDirectory, const AppliedRecord& record, bool removeTunLink) {
    UndoResult out;
    out.remaining.tunName = record.tunName;
    out.remaining.tunIndex = record.tunIndex;
    for (const auto& rule : record.rules) {
        if (auto e = routing.deleteRule(rule.entry()); e && !isAbsent(*e)) {
            out.errors.push_back("policy rule: " + e->text);
            out.remaining.rules.push_back(rule);
        }
    }
    for (const auto& route : record.routes) {
        if (auto e = routing.deleteRoute(route.entry()); e && !isAbsent(*e)) {
            out.errors.push_back("route " + route.destination.address.text() + "/" +
                                 std::to_string(route.destination.length) + ": " + e->text);
            out.remaining.routes.push_back(route);
        }
    }
    for (const auto& address : record.addresses) {
        if (auto e = routing.deleteAddress(address.interfaceIndex, address.address); e && !isAbsent(*e)) {
            out.errors.push_back("address " + address.address.address.text() + ": " + e->text);
            out.remaining.addresses.push_back(address);
        }
    }
    if (record.resolved) {
        // A resolved that does not run holds no settings for the link.
        if (resolved != nullptr && resolved->available()) {
            if (auto e = resolved->revertLink(record.resolved->interfaceIndex)) {
                out.errors.push_back("systemd-resolved: " + *e);
                out.remaining.resolved = record.resolved;
            }
        }
    }
    if (record.resolvConf) {
        if (auto e = restoreResolvConf(*record.resolvConf, stateDirectory)) {
            out.errors.push_back(*e);
            out.remaining.resolvConf = record.resolvConf;
        }
    }
    if (record.guard) {
        auto e = firewall ? firewall->run(guardRemovalScript()) : std::optional<std::string>("no firewall control");
        if (e) {
            out.errors.push_back("leak guard: " + *e);
            out.remaining.guard = true;
        }
    }
    if (removeTunLink && record.tunIndex > 0 && routing.isTunLink(record.tunIndex, record.tunName)) {
        if (auto e = routing.deleteLink(record.tunIndex); e && !isAbsent(*e)) {
            out.errors.push_back("TUN device " + record.tunName + ": " + e->text);
            return out;
        }
    }
    if (!hasItems(out.remaining)) {
        out.remaining.tunName.clear();
        out.remaining.tunIndex = 0;
    }
    return out;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : "; ") + t;
    return out;
}

std::optional<std::string> persist(const std::filesystem::path& directory, const AppliedRecord& record) {
    if (record.empty()) return removeFileDurably(directory, kRecordFileName);
    return writeFileAtomically(directory, kRecordFileName, encodeRecord(record));
}

class SystemSettingsApplier final : public TunnelSettingsApplier {
public:
    SystemSettingsApplier(std::filesystem::path stateDirectory, SystemApplierOptions options)
        : directory_(std::move(stateDirectory)), options_(std::move(options)) {}

    ~SystemSettingsApplier() override { revert(); }

    std::optional<std::string> apply(const TunnelNetworkSettings& settings) override {
        std::lock_guard lock(mutex_);
        std::string error;
        // Validation first: bad settings change nothing.
        if (!planSettings(settings, 1, error)) return error;
        if (auto e = prepareStateDirectory(directory_)) return e;
        if (!routing_) {
            if (options_.routing) {
                routing_ = options_.routing;
            } else {
                auto rtnl = Rtnl::open(error);
                if (!rtnl) return error;
                routing_ = std::move(rtnl);
            }
        }
        const bool created = tun_.descriptor < 0;
        if (created) {
            // What an earlier tunnel could not undo (a stop that met a full
            // descriptor table, say) is tried again now. If some of it still
            // stays, this tunnel does not start: writing our record over it
            // would lose the only note of what to put back.
            if (auto leftover = undoLeftover()) return leftover;
            auto tun = options_.openTun ? options_.openTun(error) : openTunDevice("zavo%d", error);
            if (!tun) return error;
            tun_ = *tun;
            record_.tunName = tun_.name;
            record_.tunIndex = tun_.index;
            if (auto e = persist(directory_, record_)) {
                revert();
                return e;
            }
        }
        auto plan = planSettings(settings, tun_.index, error, tun_.ipv6);
        auto failed = plan ? applyPlan(*plan) : std::optional<std::string>(error);
        // A failed first call leaves no device behind either.
        if (failed && created) revert();
        return failed;
    }

    void revert() override { revertAll(false); }
    void revertKeepingGuard() override { revertAll(true); }

    int tunDescriptor() const override { return tun_.descriptor; }
    std::string interfaceName() const override { return tun_.name; }

private:
    void revertAll(bool keepGuard) {
        std::lock_guard lock(mutex_);
        // Stopped as this returns, with the lock still held (its thread never
        // waits for the lock, so joining it here is safe); meanwhile it cannot
        // act, so our own restore is not taken for someone else's rewrite.
        auto stopping = std::move(watch_);
        if (tun_.descriptor < 0 && !hasItems(record_)) return;
        if (routing_) {
            AppliedRecord undoing = record_;
            undoing.guard = record_.guard && !keepGuard;
            UndoResult undone = undoItems(*routing_, resolvedControl(), firewall(), directory_, undoing, false);
            undone.remaining.guard = undone.remaining.guard || (record_.guard && keepGuard);
            record_ = undone.remaining;
        }
        appliedGuard_.clear();
        if (tun_.descriptor >= 0) ::close(tun_.descriptor);
        tun_ = TunDevice{};
        // Closing the only descriptor removes the device with its addresses
        // and the routes through it.
        record_.addresses.clear();
        record_.routes.erase(std::remove_if(record_.routes.begin(), record_.routes.end(),
                                            [](const RecordedRoute& r) { return r.type == RouteType::unicast; }),
                             record_.routes.end());
        if (!hasItems(record_)) record_ = AppliedRecord{};
        appliedDNS_.reset();
        persist(directory_, record_);
        // A kept guard is the next tunnel's (or the next start's) to take
        // over; this applier, destroyed next, must not remove it.
        if (keepGuard) {
            AppliedRecord guardOnly;
            guardOnly.guard = true;
            if (record_ == guardOnly) record_ = AppliedRecord{};
        }
    }

    // A guard left for this tunnel (the service stopped while it was wanted)
    // stays up until ours replaces it, and becomes ours to remove.
    std::optional<std::string> undoLeftover() {
        const auto failure = undoRecordedSettings(directory_, options_, true);
        std::string text;
        switch (readSmallFile(directory_ / kRecordFileName, text, kRecordLimit)) {
        case ReadResult::absent: return std::nullopt;
        case ReadResult::ok:
            if (auto record = decodeRecord(text); record) {
                if (record->empty()) return std::nullopt;
                AppliedRecord guardOnly;
                guardOnly.guard = true;
                if (*record == guardOnly) {
                    record_.guard = true;
                    return std::nullopt;
                }
            }
            break;
        case ReadResult::unreadable: break;
        }
        return "the network settings of an earlier tunnel are still applied and could not be undone" +
               (failure ? ": " + *failure : std::string());
    }

    FirewallControl* firewall() {
        if (!firewall_) firewall_ = options_.firewall ? options_.firewall : makeNftables();
        return firewall_.get();
    }

    ResolvedLinkControl* resolvedControl() {
        if (!resolved_) resolved_ = options_.resolved ? options_.resolved : makeSystemResolvedLinkControl();
        return resolved_.get();
    }

    std::optional<std::string> applyPlan(const SettingsPlan& plan) {
        if (auto e = routing_->configureLink(tun_.index, plan.mtu, kTunTxQueueLength, true)) {
            return "cannot configure " + tun_.name + ": " + e->text;
        }
        if (auto e = replaceGuard(plan)) return e;
        // What this call adds, recorded before it is made.
        AppliedRecord adding;
        adding.tunName = tun_.name;
        adding.tunIndex = tun_.index;
        for (const auto& a : plan.addresses) {
            if (!contains(record_.addresses, a)) adding.addresses.push_back(a);
        }
        for (const auto& r : plan.routes) {
            if (!contains(record_.routes, r)) adding.routes.push_back(r);
        }
        for (const auto& r : plan.rules) {
            if (!contains(record_.rules, r)) adding.rules.push_back(r);
        }
        AppliedRecord before = record_;
        auto& rec = record_;
        rec.addresses.insert(rec.addresses.end(), adding.addresses.begin(), adding.addresses.end());
        rec.routes.insert(rec.routes.end(), adding.routes.begin(), adding.routes.end());
        rec.rules.insert(rec.rules.end(), adding.rules.begin(), adding.rules.end());
        if (auto e = persist(directory_, rec)) {
            record_ = before;
            return e;
        }
        auto rollback = [&](const std::string& why) -> std::optional<std::string> {
            UndoResult undone = undoItems(*routing_, nullptr, nullptr, directory_, adding, false);
            record_ = before;
            for (const auto& r : undone.remaining.rules) record_.rules.push_back(r);
            for (const auto& r : undone.remaining.routes) record_.routes.push_back(r);
            for (const auto& a : undone.remaining.addresses) record_.addresses.push_back(a);
            persist(directory_, record_);
            return why;
        };
        for (const auto& a : adding.addresses) {
            if (auto e = routing_->addAddress(tun_.index, a.address)) {
                return rollback("cannot add the address " + a.address.address.text() + "/" +
                                std::to_string(a.address.length) + ": " + e->text);
            }
        }
        for (const auto& r : adding.routes) {
            if (auto e = routing_->addRoute(r.entry())) {
                return rollback("cannot add the route " + r.destination.address.text() + "/" +
                                std::to_string(r.destination.length) + ": " + e->text);
            }
        }
        for (const auto& r : adding.rules) {
            if (auto e = routing_->addRule(r.entry())) return rollback("cannot add a policy rule: " + e->text);
        }
        if (plan.dns != appliedDNS_) {
            if (auto e = replaceDNS(plan.dns)) return rollback(*e);
        }
        // What the earlier call applied and this one does not want.
        AppliedRecord dropping;
        dropping.tunName = tun_.name;
        dropping.tunIndex = tun_.index;
        for (const auto& a : record_.addresses) {
            if (!contains(plan.addresses, a)) dropping.addresses.push_back(a);
        }
        for (const auto& r : record_.routes) {
            if (!contains(plan.routes, r)) dropping.routes.push_back(r);
        }
        for (const auto& r : record_.rules) {
            if (!contains(plan.rules, r)) dropping.rules.push_back(r);
        }
        if (hasItems(dropping)) {
            UndoResult undone = undoItems(*routing_, nullptr, nullptr, directory_, dropping, false);
            for (const auto& a : dropping.addresses) {
                if (!contains(undone.remaining.addresses, a)) eraseItem(record_.addresses, a);
            }
            for (const auto& r : dropping.routes) {
                if (!contains(undone.remaining.routes, r)) eraseItem(record_.routes, r);
            }
            for (const auto& r : dropping.rules) {
                if (!contains(undone.remaining.rules, r)) eraseItem(record_.rules, r);
            }
            persist(directory_, record_);
        }
        return std::nullopt;
    }

    // The guard for this plan, recorded before it is put in place. It comes
    // first: whatever the later steps meet, nothing meant for the tunnel
    // leaves another way from here on.
    std::optional<std::string> replaceGuard(const SettingsPlan& plan) {
        const auto script = guardScript(guardPlan(plan, tun_.name));
        if (!script) return "cannot guard the interface " + tun_.name;
        if (*script == appliedGuard_) return std::nullopt;
        const bool had = record_.guard;
        record_.guard = true;
        if (auto e = persist(directory_, record_)) {
            record_.guard = had;
            return e;
        }
        // One transaction: on failure the table is as it was.
        if (auto e = firewall()->run(*script)) {
            if (!had) {
                record_.guard = false;
                persist(directory_, record_);
            }
            return "cannot put the leak guard in place: " + *e;
        }
        appliedGuard_ = *script;
        return std::nullopt;
    }

    // Takes back the DNS settings of the earlier call, then applies `dns`.
    // Called by the watch on its thread when the resolver file changed.
    // False when the applier is busy: the watch asks again a moment later.
    bool resolvConfChanged() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        if (!record_.resolvConf) return true;
        std::string error;
        RecordedResolvConf updated = *record_.resolvConf;
        if (!adoptRewrittenResolvConf(updated, directory_, error)) return true;
        record_.resolvConf = updated;
        if (persist(directory_, record_)) return true;  // the file stays theirs rather than go unrecorded
        writeManagedResolvConf(updated);
        return true;
    }

    std::optional<std::string> replaceDNS(const std::optional<DNSPlan>& dns) {
        watch_.reset();
        if (record_.resolved || record_.resolvConf) {
            AppliedRecord old;
            old.resolved = record_.resolved;
            old.resolvConf = record_.resolvConf;
            UndoResult undone = undoItems(*routing_, resolvedControl(), nullptr, directory_, old, false);
            record_.resolved = undone.remaining.resolved;
            record_.resolvConf = undone.remaining.resolvConf;
            persist(directory_, record_);
            if (!undone.errors.empty()) return "cannot take back the earlier DNS settings: " + joined(undone.errors);
        }
        appliedDNS_.reset();
        if (!dns) return std::nullopt;
        ResolvedLinkControl* resolved = resolvedControl();
        if (resolved->available()) {
            record_.resolved = RecordedResolved{tun_.index};
            if (auto e = persist(directory_, record_)) {
                record_.resolved.reset();
                return e;
            }
            auto e = resolved->setLinkDNS(tun_.index, dns->servers);
            if (!e) e = resolved->setLinkDomains(tun_.index, resolvedDomains(*dns));
            if (!e) e = resolved->setLinkDefaultRoute(tun_.index, dns->everyDomain);
            if (e) {
                resolved->revertLink(tun_.index);
                record_.resolved.reset();
                persist(directory_, record_);
                return "systemd-resolved refused the DNS settings: " + *e;
            }
        } else if (dns->everyDomain) {
            // A resolver file cannot send only some domains to some servers;
            // for match domains alone it is left as it is.
            if (!inInitialNetworkNamespace() && !isMountPoint(options_.resolvConfPath)) {
                // Inside a lab's namespace this would be the system's own file.
                return options_.resolvConfPath.string() +
                       " is shared with the system; give this network namespace its own resolver file "
                       "(/etc/netns/<namespace>/resolv.conf)";
            }
            std::string error;
            auto captured = captureResolvConf(options_.resolvConfPath, directory_, managedResolvConf(dns->servers), error);
            if (!captured) return error;
            record_.resolvConf = captured;
            if (auto e = persist(directory_, record_)) {
                restoreResolvConf(*captured, directory_);
                record_.resolvConf.reset();
                return e;
            }
            if (auto e = writeManagedResolvConf(*captured)) {
                restoreResolvConf(*captured, directory_);
                record_.resolvConf.reset();
                persist(directory_, record_);
                return e;
            }
            // A DHCP client or network manager that rewrites the file while
            // the tunnel is up would take DNS away from it.
            watch_ = std::make_unique<ResolvConfWatch>(options_.resolvConfPath, [this] { return resolvConfChanged(); });
        }
        appliedDNS_ = dns;
        return std::nullopt;
    }

    // apply() and revert() run on the settings thread, the watch on its own.
    std::recursive_mutex mutex_;
    std::unique_ptr<ResolvConfWatch> watch_;
    std::filesystem::path directory_;
    SystemApplierOptions options_;
    std::shared_ptr<RoutingControl> routing_;
    std::shared_ptr<ResolvedLinkControl> resolved_;
    std::shared_ptr<FirewallControl> firewall_;
    std::string appliedGuard_;  // the script in place, empty when none
    TunDevice tun_;
    AppliedRecord record_;
    std::optional<DNSPlan> appliedDNS_;
};

}  // namespace

std::unique_ptr<TunnelSettingsApplier> makeSystemSettingsApplier(const std::filesystem::path& stateDirectory,
                                                                 SystemApplierOptions options) {
    return std::make_unique<SystemSettingsApplier>(stateDirectory, std::move(options));
}

std::optional<std::string> undoRecordedSettings(const std::filesystem::path& stateDirectory,
                                                SystemApplierOptions options, bool keepGuard) {
    const std::filesystem::path path = stateDirectory / kRecordFileName;
    struct stat st {};
    if (::lstat(stateDirectory.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    // Whoever can write the record could make us restore any file; only a
    // directory closed to others is trusted.
    if (auto e = checkStateDirectory(stateDirectory)) return *e + "; nothing was undone";
    // A temporary file is a record that never got renamed into place: what
    // it names was never applied.
    ::unlink((stateDirectory / ("." + std::string(kRecordFileName) + ".tmp")).c_str());
    std::string text;
    switch (readSmallFile(path, text, kRecordLimit)) {
    case ReadResult::absent: return std::nullopt;
    case ReadResult::unreadable: return "cannot read " + path.string();
    case ReadResult::ok: break;
    }
    auto record = decodeRecord(text);
    if (!record) {
        // Nothing in it can be trusted to name only our changes: touch
        // nothing, keep it aside for a person to look at.
        const auto aside = stateDirectory / (std::string(kRecordFileName) + ".unreadable");
        if (::rename(path.c_str(), aside.c_str()) != 0) return "cannot move aside the unreadable " + path.string();
        return "the record " + path.string() + " is unreadable; nothing was undone (kept as " + aside.string() + ")";
    }
    if (record->resolvConf && record->resolvConf->path != options.resolvConfPath.string()) {
        return "the record " + path.string() + " names the resolver file " + record->resolvConf->path +
               " instead of " + options.resolvConfPath.string() + "; nothing was undone";
    }
    std::shared_ptr<RoutingControl> routing = options.routing;
    if (!routing) {
        std::string error;
        auto rtnl = Rtnl::open(error);
        if (!rtnl) return error;
        routing = std::move(rtnl);
    }
    std::shared_ptr<ResolvedLinkControl> resolved = options.resolved;
    if (!resolved && record->resolved) resolved = makeSystemResolvedLinkControl();
    std::shared_ptr<FirewallControl> firewall = options.firewall;
    AppliedRecord undoing = *record;
    undoing.guard = record->guard && !keepGuard;
    if (!firewall && undoing.guard) firewall = makeNftables();
    UndoResult undone = undoItems(*routing, resolved.get(), firewall.get(), stateDirectory, undoing, true);
    undone.remaining.guard = undone.remaining.guard || (record->guard && keepGuard);
    if (auto e = persist(stateDirectory, undone.remaining)) undone.errors.push_back(*e);
    if (undone.errors.empty()) return std::nullopt;
    return joined(undone.errors);
}

std::optional<std::string> applyBlockingGuard(const std::filesystem::path& stateDirectory, const BlockingPlan& plan,
                                              SystemApplierOptions options) {
    auto firewall = options.firewall;
    if (!firewall) firewall = makeNftables();
    std::vector<std::string> errors;
    if (auto e = undoRecordedSettings(stateDirectory, options, true)) errors.push_back(*e);
    // What is left (the guard, or what could not be undone) plus the guard.
    AppliedRecord record;
    std::string text;
    switch (readSmallFile(stateDirectory / kRecordFileName, text, kRecordLimit)) {
    case ReadResult::absent: break;
    case ReadResult::ok:
        if (auto decoded = decodeRecord(text)) {
            record = *decoded;
            break;
        }
        [[fallthrough]];
    case ReadResult::unreadable:
        // Blocking anyway is what the user asked for; the record stays for
        // the next undo to deal with.
        errors.push_back("the record of applied settings is unreadable");
        if (auto e = firewall->run(blockingGuardScript(plan))) errors.push_back("blocking guard: " + *e);
        return joined(errors);
    }
    if (!record.guard) {
        record.guard = true;
        if (auto e = persist(stateDirectory, record)) {
            errors.push_back(*e);
            return joined(errors);
        }
    }
    if (auto e = firewall->run(blockingGuardScript(plan))) errors.push_back("blocking guard: " + *e);
    if (errors.empty()) return std::nullopt;
    return joined(errors);
}

}  // namespace system

std::unique_ptr<TunnelSettingsApplier> makeSystemSettingsApplier(const std::filesystem::path& stateDirectory) {
    return system::makeSystemSettingsApplier(stateDirectory, system::SystemApplierOptions{});
}

std::optional<std::string> undoRecordedSettings(const std::filesystem::path& stateDirectory, bool keepGuard) {
    return system::undoRecordedSettings(stateDirectory, system::SystemApplierOptions{}, keepGuard);
}

}  // namespace zavo::netext
