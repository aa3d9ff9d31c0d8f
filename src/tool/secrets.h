// PINs and unlock codes: where they come from, their length check, and their wiping.  They are
// never printed.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tessera::tool {

inline constexpr size_t kSecretSize = 8;

// Exactly 8 bytes, wiped when it goes out of scope.
class Secret {
  public:
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept;
    ~Secret();

    const uint8_t* data() const { return bytes_.data(); }
    static Secret FromText(const std::string& text);

  private:
    std::array<uint8_t, kSecretSize> bytes_{};
};

struct SecretRequest {
    std::string what;    // "PIN", "new PIN", "unlock code"
    std::string option;  // "--pin"
    std::string value;   // its value when given
    bool value_given = false;
    std::string file;         // from the "-file" option; empty when not given
    const char* environment;  // "TESSERA_PIN"
    bool confirm = false;     // on a terminal, ask twice
};

// In this order: the file, the option (with a warning), the environment variable, the
// terminal (without echo).  Throws UsageError when none gives one or its length is not 8.
Secret ObtainSecret(const SecretRequest& request);

}  // namespace tessera::tool
