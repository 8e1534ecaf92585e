#include "imports/sha256.hpp"
namespace astrovane {
struct Sha256::Impl {};
Sha256::Sha256() = default;
Sha256::~Sha256() = default;
void Sha256::update(const void*, std::size_t) {}
std::string Sha256::hex() { return {}; }
std::string sha256_hex(std::string_view) { return {}; }
}  // namespace astrovane
