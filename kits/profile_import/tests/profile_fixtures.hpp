// Keys and a small working profile shared by the tests of this kit.
#pragma once

#include <string>

namespace zavo::testing {

inline constexpr const char* privateKey = "gJIRxFAAj4wOtTU5kCU6+Udc7XeXt7GzosLxU4JNKQc=";
inline constexpr const char* publicKey = "kNo9eFpByFdSG6GPFCTkrIUz/lGAFlwZOitn7khORE4=";
inline constexpr const char* presharedKey = "uVfs9lLRGnq57UeP1IaOz+jbMmWLfLt2olbiOJ4qQAQ=";
inline constexpr const char* key31Bytes = "qbryEjmvhL5RR67RDeWcsUYMdyDrE7q7jdtMFaVZ6A==";
inline constexpr const char* key33Bytes = "JPvyRBOlw4pX517JrL0/4D7EtWGOdKwsgs4P0bumOOPo";

// Interface and one peer with everything the Mac edition needs.
inline std::string sampleProfile() {
    return std::string("[Interface]\n") +
           "PrivateKey = " + privateKey + "\n"
           "Address = 10.8.0.2/32\n"
           "DNS = 1.1.1.1\n"
           "MTU = 1380\n"
           "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 42\n"
           "H1 = 1234567\nH2 = 2345678\nH3 = 3456789\nH4 = 4567890\n"
           "\n[Peer]\n"
           "PublicKey = " + publicKey + "\n"
           "PresharedKey = " + presharedKey + "\n"
           "AllowedIPs = 0.0.0.0/0, ::/0\n"
           "Endpoint = vpn.example.net:51820\n"
           "PersistentKeepalive = 25\n";
}

}  // namespace zavo::testing
