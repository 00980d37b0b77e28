#include "obfs/random.hpp"

#include <mutex>
#include <random>

namespace vantu::obfs::detail {

std::uint64_t randomBelow(std::uint64_t n) {
    // Profile and cookie draws only disguise traffic; they need variety, not secrecy.
    static std::mutex mu;
    static std::mt19937_64 gen = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }();
    std::uniform_int_distribution<std::uint64_t> dist(0, n - 1);
    std::lock_guard lock(mu);
    return dist(gen);
}

}  // namespace vantu::obfs::detail
