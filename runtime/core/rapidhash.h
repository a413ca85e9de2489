// rapidhash, version 3, with its default secret: the hash of object member
// names. Reads are unaligned and little-endian, as on every target we build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zul::detail {

// Turns a byte string and a seed into a 64-bit hash by chaining 128-bit products whose two halves
// are folded together. rapidhash first stirs the seed, then takes a route by length: a few direct
// reads for up to 16 bytes, 16-byte steps for up to 112, and seven parallel lanes before those
// steps for longer input. The routes meet in a final mix of two input words, the seed and a
// length. No state is kept between calls.
inline constexpr uint64_t kRapidSecret[8] = {0x2d358dccaa6c78a5ull, 0x8bb84b93962eacc9ull, 0x4b33a62ed433d4a3ull,
                                             0x4d5a2da51de1aa47ull, 0xa0761d6478bd642full, 0xe7037ed1a0b428dbull,
                                             0x90ed1765281c388cull, 0xaaaaaaaaaaaaaaaaull};

// The full 64x64 -> 128-bit product; GCC and clang have the type on x86-64.
__extension__ typedef unsigned __int128 rapid_u128;

// Both arguments are inputs and outputs: a comes back as the low half of the product, b as the
// high half.
inline void rapid_mum(uint64_t &a, uint64_t &b) {
    const rapid_u128 r = static_cast<rapid_u128>(a) * b;
    a = static_cast<uint64_t>(r);
    b = static_cast<uint64_t>(r >> 64);
}

inline uint64_t rapid_mix(uint64_t a, uint64_t b) {
    rapid_mum(a, b);
    return a ^ b;
}

inline uint64_t rapid_read64(const unsigned char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint64_t rapid_read32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline uint64_t rapidhash(const void *key, size_t len, uint64_t seed = 0) {
    const uint64_t *s = kRapidSecret;
    const auto *p = static_cast<const unsigned char *>(key);
    seed ^= rapid_mix(seed ^ s[2], s[1]);
    uint64_t a = 0, b = 0;
    size_t i = len;
    if (len <= 16) {
        if (len >= 4) {
            seed ^= len;
            if (len >= 8) {
                a = rapid_read64(p);
                // Counting back from the end covers lengths 8 to 16 without a loop. For 10 bytes
                // the two reads take bytes 0-7 and 2-9.
                b = rapid_read64(p + len - 8);
            } else {
                a = rapid_read32(p);
                b = rapid_read32(p + len - 4);
            }
        } else if (len > 0) {
            // One to three bytes: the first, last and middle, which coincide in shorter keys. With
            // length 2, the last and middle are both byte 1.
            a = (uint64_t{p[0]} << 45) | p[len - 1];
            b = p[len >> 1];
        }
    } else {
        if (len > 112) {
            uint64_t s1 = seed, s2 = seed, s3 = seed, s4 = seed, s5 = seed, s6 = seed;
            // The loop leaves 1 to 112 bytes, not 0: an input of 224 takes one round and leaves
            // 112 for the steps below.
            do {
                seed = rapid_mix(rapid_read64(p) ^ s[0], rapid_read64(p + 8) ^ seed);
                s1 = rapid_mix(rapid_read64(p + 16) ^ s[1], rapid_read64(p + 24) ^ s1);
                s2 = rapid_mix(rapid_read64(p + 32) ^ s[2], rapid_read64(p + 40) ^ s2);
                s3 = rapid_mix(rapid_read64(p + 48) ^ s[3], rapid_read64(p + 56) ^ s3);
                s4 = rapid_mix(rapid_read64(p + 64) ^ s[4], rapid_read64(p + 72) ^ s4);
                s5 = rapid_mix(rapid_read64(p + 80) ^ s[5], rapid_read64(p + 88) ^ s5);
                s6 = rapid_mix(rapid_read64(p + 96) ^ s[6], rapid_read64(p + 104) ^ s6);
                p += 112;
                i -= 112;
            } while (i > 112);
            seed ^= s1;
            s2 ^= s3;
            s4 ^= s5;
            seed ^= s6;
            s2 ^= s4;
            seed ^= s2;
        }
        if (i > 16) {
            seed = rapid_mix(rapid_read64(p) ^ s[2], rapid_read64(p + 8) ^ seed);
            if (i > 32) {
                seed = rapid_mix(rapid_read64(p + 16) ^ s[2], rapid_read64(p + 24) ^ seed);
                if (i > 48) {
                    seed = rapid_mix(rapid_read64(p + 32) ^ s[1], rapid_read64(p + 40) ^ seed);
                    if (i > 64) {
                        seed = rapid_mix(rapid_read64(p + 48) ^ s[1], rapid_read64(p + 56) ^ seed);
                        if (i > 80) {
                            seed = rapid_mix(rapid_read64(p + 64) ^ s[2], rapid_read64(p + 72) ^ seed);
                            if (i > 96) seed = rapid_mix(rapid_read64(p + 80) ^ s[1], rapid_read64(p + 88) ^ seed);
                        }
                    }
                }
            }
        }
        // After the lanes i can be below 16. This read then reaches back into bytes already
        // hashed, which exist because that route starts above 112.
        a = rapid_read64(p + i - 16) ^ i;
        b = rapid_read64(p + i - 8);
    }
    a ^= s[1];
    b ^= seed;
    rapid_mum(a, b);
    return rapid_mix(a ^ s[7], b ^ s[1] ^ i);
}

} // namespace zul::detail
