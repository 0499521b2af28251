/*
 * Pairs each kind of validation error with its fixed Russian message, looked up once at
 * construction and stored beside the kind.
 */
#include "zavo/split_tunnel/route_validation_error.hpp"

namespace zavo {

namespace {

const char* describe(RouteValidationError::Case kind) {
    switch (kind) {
        case RouteValidationError::Case::invalidCIDR:
            return "Укажите IP-сеть в формате CIDR, например 203.0.113.0/24 или 2001:db8::/32.";
        case RouteValidationError::Case::emptySelection:
            return "Добавьте хотя бы одну IP-сеть.";
        case RouteValidationError::Case::tooManyRoutes:
            return "Допускается до 256 IP-сетей.";
    }
    // Reached only when kind holds a value that no case above names.
    return "";
}

}  // namespace

RouteValidationError::RouteValidationError(Case kind) : kind_(kind), description_(describe(kind)) {}

}  // namespace zavo
