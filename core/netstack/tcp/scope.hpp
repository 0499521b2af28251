// The guard every entry point of a Connection holds; see endpoint.cpp.
#pragma once

#include <memory>

#include "connection.hpp"

namespace zavo::netstack::tcp {

class Connection::Scope {
public:
    explicit Scope(Connection& connection) : connection_(connection), self_(connection.weak_from_this().lock()) {
        ++connection_.depth_;
    }
    ~Scope() {
        if (--connection_.depth_ != 0) return;
        connection_.rearm();
        connection_.flushEvents();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Connection& connection_;
    std::shared_ptr<Endpoint> self_;
};

}  // namespace zavo::netstack::tcp
