// Doubles as text: correctly rounded parsing (Clinger's exact case, then the
// Eisel-Lemire product, then an exact big-integer comparison near halfway
// points) and shortest round-trip writing (Schubfach), both over 128-bit
// powers of five computed at compile time and kept compact: every 16th power,
// the rest brought back with one multiply.
#include <bit>
#include <cstring>

#include <zul/number.h>

#include "ascii.h"
#include "number_internal.h"

using zul::detail::ascii_lower;
using zul::detail::raise_number;

namespace {

__extension__ typedef unsigned __int128 u128;

// ---- The power table ------------------------------------------------------

struct U128 {
    uint64_t hi, lo;
    constexpr bool operator==(const U128 &) const = default;
};

// Little-endian fixed-size integer, only for building the table.
template <size_t N> struct Wide {
    uint64_t w[N]{};

    constexpr size_t bits() const {
        for (size_t i = N; i-- > 0;)
            if (w[i]) return i * 64 + 64 - static_cast<size_t>(std::countl_zero(w[i]));
        return 0;
    }
    constexpr void mul_small(uint64_t m) {
        uint64_t carry = 0;
        for (size_t i = 0; i < N; ++i) {
            const u128 p = u128{w[i]} * m + carry;
            w[i] = static_cast<uint64_t>(p);
            carry = static_cast<uint64_t>(p >> 64);
        }
    }
    constexpr void div_small(uint64_t d) {
        u128 rem = 0;
        for (size_t i = N; i-- > 0;) {
            const u128 cur = rem << 64 | w[i];
            w[i] = static_cast<uint64_t>(cur / d);
            rem = cur % d;
        }
    }
    constexpr void add_one() {
        for (size_t i = 0; i < N; ++i)
            if (++w[i] != 0) return;
    }
    // Bits [pos, pos + 64); a negative pos reads zeros below bit 0.
    constexpr uint64_t word_at(int64_t pos) const {
        if (pos <= -64) return 0;
        if (pos < 0) return word_at(0) << -pos;
        const auto limb = static_cast<size_t>(pos / 64);
        const auto off = static_cast<unsigned>(pos % 64);
        const uint64_t lo = limb < N ? w[limb] : 0;
        const uint64_t hi = limb + 1 < N ? w[limb + 1] : 0;
        return off ? lo >> off | hi << (64 - off) : lo;
    }
    constexpr Wide shifted_right(size_t n) const {
        Wide r;
        for (size_t i = 0; i < N; ++i) r.w[i] = word_at(static_cast<int64_t>(n + i * 64));
        return r;
    }
    // The top 128 bits, truncated; a shorter value is moved up.
    constexpr U128 top128() const {
        const int64_t low = static_cast<int64_t>(bits()) - 128;
        return U128{word_at(low + 64), word_at(low)};
    }
};

constexpr int kPowMin = -343;
constexpr int kPowMax = 324;
constexpr size_t kPowCount = kPowMax - kPowMin + 1;
static_assert(kPowCount == 668);

// Only every 16th power is kept: 5^r for r below 16 fits in 64 bits, so one
// 128 x 64 multiply brings back the powers between, and a step of a power of
// two keeps the lookup to shifts. The first kept power lies at or below
// kPowMin so that every power has one below it.
constexpr int kStepBits = 4;
constexpr int kStep = 1 << kStepBits;
constexpr int kBaseFirst = -352;
static_assert(kBaseFirst % kStep == 0 && kBaseFirst <= kPowMin && kBaseFirst + kStep > kPowMin);
constexpr size_t kBaseCount = (kPowMax - kBaseFirst) / kStep + 1;
constexpr size_t kFullCount = kPowMax - kBaseFirst + 1;

// 2^kRoot / 5^n keeps more than 128 significant bits for every n we need.
constexpr size_t kRoot = 1792;

struct PowerTable {
    U128 entry[kFullCount];
    constexpr U128 operator[](int q) const { return entry[q - kBaseFirst]; }
};

// entry for q = the top 128 bits of 5^q (equivalently of 10^q), truncated,
// scaled by a power of two so that the top bit is set. Built at compile time
// only: the program keeps the compact form below.
constexpr PowerTable make_power_table() {
    PowerTable t{};
    Wide<13> p;
    p.w[0] = 1;
    for (int q = 0; q <= kPowMax; ++q) {
        t.entry[q - kBaseFirst] = p.top128();
        p.mul_small(5);
    }
    Wide<kRoot / 64 + 1> x;
    x.w[kRoot / 64] = 1;
    for (int n = 1; n <= -kBaseFirst; ++n) {
        x.div_small(5); // floor(floor(a / b) / c) = floor(a / (b c))
        t.entry[-n - kBaseFirst] = x.top128();
    }
    return t;
}
constexpr PowerTable kFullPowers = make_power_table();

// The top 128 bits of base x m, truncated, for m with its top bit set: the
// product's top bit is bit 191 or bit 190, so at most a one-bit shift
// normalises it (a shift by a computed count: a branch would be a guess on
// random exponents).
constexpr U128 scaled_top(U128 base, uint64_t m) {
    const u128 low = u128{base.lo} * m;
    const u128 high = u128{base.hi} * m + (low >> 64);
    const auto h1 = static_cast<uint64_t>(high >> 64), h0 = static_cast<uint64_t>(high);
    const auto l = static_cast<uint64_t>(low);
    const uint64_t shift = h1 >> 63 ^ 1;
    return U128{h1 << shift | (h0 >> 63 & shift), h0 << shift | (l >> 63 & shift)};
}

// The base's own truncation can leave the scaled power up to 3 below the
// truncated power; two bits per power add that back.
struct CompactPowers {
    U128 base[kBaseCount];
    uint64_t pow5[kStep]; // 5^r moved up to set the top bit
    uint64_t fix[(kFullCount * 2 + 63) / 64];
};

constexpr CompactPowers make_compact_powers() {
    CompactPowers c{};
    for (size_t i = 0; i < kBaseCount; ++i) c.base[i] = kFullPowers[kBaseFirst + static_cast<int>(i) * kStep];
    uint64_t p = 1;
    for (size_t r = 0; r < kStep; ++r, p *= 5) c.pow5[r] = p << std::countl_zero(p);
    for (size_t i = 0; i < kFullCount; ++i) {
        const U128 want = kFullPowers.entry[i];
        const U128 got = scaled_top(c.base[i / kStep], c.pow5[i % kStep]);
        const u128 gap = (u128{want.hi} << 64 | want.lo) - (u128{got.hi} << 64 | got.lo);
        c.fix[i / 32] |= static_cast<uint64_t>(gap & 3) << (i % 32 * 2); // a larger gap fails the check below
    }
    return c;
}
constexpr CompactPowers kPowers = make_compact_powers();

// The truncated power for q in [kPowMin, kPowMax]. The correction never
// carries into the high word (the check below would fail), so the high word,
// all that most parses need, does not wait for it.
constexpr U128 power(int64_t q) {
    const auto i = static_cast<size_t>(q - kBaseFirst);
    U128 top = scaled_top(kPowers.base[i >> kStepBits], kPowers.pow5[i % kStep]);
    top.lo += kPowers.fix[i / 32] >> (i % 32 * 2) & 3;
    return top;
}

constexpr bool compact_matches_full() {
    for (int q = kPowMin; q <= kPowMax; ++q)
        if (!(power(q) == kFullPowers[q])) return false;
    return true;
}
static_assert(compact_matches_full());

// The Eisel-Lemire proof of exactness (no fallback for 19 digits or fewer)
// holds for a table whose entries for 5^-1 .. 5^-27 are rounded up and whose
// deeper negative entries are floor(2^b / 5^n) + 1 cut to 128 bits. Check
// that the truncated table gives exactly that with the +1 added for -27..-1.
constexpr bool parse_entries_match() {
    Wide<kRoot / 64 + 1> x;
    x.w[kRoot / 64] = 1;
    Wide<14> p;
    p.w[0] = 1;
    for (int n = 1; n <= 342; ++n) {
        x.div_small(5);
        p.mul_small(5);
        const size_t z = p.bits(); // 2^z > 5^n > 2^(z-1)
        const U128 truncated = kFullPowers[-n];
        if (n <= 27) {
            Wide<kRoot / 64 + 1> c = x.shifted_right(kRoot - (z + 127));
            c.add_one();
            const U128 want = c.top128();
            const uint64_t lo = truncated.lo + 1;
            if (!(want == U128{truncated.hi + (lo == 0), lo})) return false;
        } else {
            Wide<kRoot / 64 + 1> c = x.shifted_right(kRoot - (2 * z + 128));
            c.add_one();
            if (!(c.top128() == truncated)) return false;
        }
    }
    return true;
}
static_assert(parse_entries_match());
static_assert(kFullPowers[0] == U128{0x8000000000000000u, 0});
static_assert(kFullPowers[1] == U128{0xa000000000000000u, 0});

inline U128 parse_power(int64_t q) {
    U128 e = power(q);
    if (q >= -27 && q < 0) e.lo += 1; // never wraps: these entries are not exact
    return e;
}

// Rounded up, as the shortest-writing interval test needs: exact for
// 5^0 .. 5^55 (they fit in 128 bits), one more than the truncation elsewhere.
inline U128 ceil_power(int32_t k) {
    U128 e = power(k);
    if (k < 0 || k > 55) {
        if (++e.lo == 0) ++e.hi;
    }
    return e;
}

constexpr uint64_t kPow10[20] = {1u,
                                 10u,
                                 100u,
                                 1000u,
                                 10000u,
                                 100000u,
                                 1000000u,
                                 10000000u,
                                 100000000u,
                                 1000000000u,
                                 10000000000u,
                                 100000000000u,
                                 1000000000000u,
                                 10000000000000u,
                                 100000000000000u,
                                 1000000000000000u,
                                 10000000000000000u,
                                 100000000000000000u,
                                 1000000000000000000u,
                                 10000000000000000000u};

constexpr double kExactPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// ---- Binary results -------------------------------------------------------

constexpr int kMantissaBits = 52;
constexpr int kMinExponent = -1023;
constexpr int kInfinitePower = 0x7FF;
constexpr int32_t kInvalidBias = -0x8000;

// mantissa and biased exponent of a double under construction.
struct Adjusted {
    uint64_t mantissa;
    int32_t power2;
    bool operator==(const Adjusted &) const = default;
};

// floor(log2(10^q)) + 63, for |q| below 350.
constexpr int32_t binary_power(int32_t q) { return (((152170 + 65536) * q) >> 16) + 63; }

inline U128 product_approximation(int64_t q, uint64_t w) {
    const U128 power = parse_power(q);
    const u128 first = u128{w} * power.hi;
    uint64_t hi = static_cast<uint64_t>(first >> 64);
    uint64_t lo = static_cast<uint64_t>(first);
    // Only when the low 9 bits of the high word are all ones can the second
    // product move the 55 bits that decide the rounding.
    if ((hi & 0x1FF) == 0x1FF) {
        const uint64_t second = static_cast<uint64_t>((u128{w} * power.lo) >> 64);
        lo += second;
        if (lo < second) ++hi;
    }
    return U128{hi, lo};
}

// w * 10^q rounded to nearest for w with at most 19 digits.
[[gnu::always_inline]] inline Adjusted compute_float(int64_t q, uint64_t w) {
    if (w == 0 || q < -342) return {0, 0};
    if (q > 308) return {0, kInfinitePower};
    const int lz = std::countl_zero(w);
    w <<= lz;
    const U128 product = product_approximation(q, w);
    const int upperbit = static_cast<int>(product.hi >> 63);
    const int shift = upperbit + 64 - kMantissaBits - 3;
    Adjusted a{product.hi >> shift, binary_power(static_cast<int32_t>(q)) + upperbit - lz - kMinExponent};
    if (a.power2 <= 0) {
        // Subnormal, or a value that rounds up to the smallest normal.
        if (-a.power2 + 1 >= 64) return {0, 0};
        a.mantissa >>= -a.power2 + 1;
        a.mantissa += a.mantissa & 1;
        a.mantissa >>= 1;
        a.power2 = a.mantissa < (uint64_t{1} << kMantissaBits) ? 0 : 1;
        return a;
    }
    // An exact halfway product is only possible where 5^q fits in 64 bits;
    // there, ties go to even.
    if (product.lo <= 1 && q >= -4 && q <= 23 && (a.mantissa & 3) == 1 && (a.mantissa << shift) == product.hi)
        a.mantissa &= ~uint64_t{1};
    a.mantissa += a.mantissa & 1;
    a.mantissa >>= 1;
    if (a.mantissa >= (uint64_t{2} << kMantissaBits)) {
        a.mantissa = uint64_t{1} << kMantissaBits;
        ++a.power2;
    }
    a.mantissa &= ~(uint64_t{1} << kMantissaBits);
    if (a.power2 >= kInfinitePower) return {0, kInfinitePower};
    return a;
}

// The unrounded product for the exact comparison, marked with kInvalidBias.
Adjusted compute_error(int64_t q, uint64_t w) {
    const int lz = std::countl_zero(w);
    w <<= lz;
    const U128 product = product_approximation(q, w);
    const int hilz = static_cast<int>(product.hi >> 63) ^ 1;
    return Adjusted{product.hi << hilz, binary_power(static_cast<int32_t>(q)) + (kMantissaBits - kMinExponent) - hilz -
                                            lz - 62 + kInvalidBias};
}

double to_double(bool negative, Adjusted a) {
    const uint64_t bits =
        a.mantissa | uint64_t(static_cast<uint32_t>(a.power2)) << kMantissaBits | uint64_t{negative} << 63;
    return std::bit_cast<double>(bits);
}

// ---- Exact comparison -----------------------------------------------------

// Arbitrary-precision unsigned integer for the slow path. 64 words hold the
// largest scaled comparison (770 digits against a halfway point scaled by
// 5^1131) with room to spare.
class Big {
  public:
    explicit Big(uint64_t value = 0) {
        if (value) w_[n_++] = value;
    }
    void mul_small(uint64_t m) {
        uint64_t carry = 0;
        for (uint32_t i = 0; i < n_; ++i) {
            const u128 p = u128{w_[i]} * m + carry;
            w_[i] = static_cast<uint64_t>(p);
            carry = static_cast<uint64_t>(p >> 64);
        }
        push(carry);
    }
    void add_small(uint64_t a) {
        for (uint32_t i = 0; i < n_ && a; ++i) {
            w_[i] += a;
            a = w_[i] < a ? 1 : 0;
        }
        push(a);
    }
    void pow5(uint32_t e) {
        constexpr uint64_t k5pow27 = 7450580596923828125u;
        for (; e >= 27; e -= 27) mul_small(k5pow27);
        uint64_t rest = 1;
        for (; e; --e) rest *= 5;
        if (rest != 1) mul_small(rest);
    }
    void shl(uint32_t bits) {
        if (!n_) return;
        const uint32_t limbs = bits / 64, off = bits % 64;
        if (off) {
            uint64_t carry = 0;
            for (uint32_t i = 0; i < n_; ++i) {
                const uint64_t v = w_[i];
                w_[i] = v << off | carry;
                carry = v >> (64 - off);
            }
            push(carry);
        }
        if (limbs) {
            if (n_ + limbs > kLimbs) limbs_overflow();
            std::memmove(w_ + limbs, w_, n_ * sizeof(uint64_t));
            std::memset(w_, 0, limbs * sizeof(uint64_t));
            n_ += limbs;
        }
    }
    int compare(const Big &o) const {
        if (n_ != o.n_) return n_ > o.n_ ? 1 : -1;
        for (uint32_t i = n_; i-- > 0;)
            if (w_[i] != o.w_[i]) return w_[i] > o.w_[i] ? 1 : -1;
        return 0;
    }
    int bit_length() const { return n_ ? static_cast<int>(n_ * 64) - std::countl_zero(w_[n_ - 1]) : 0; }
    // The top 64 bits, normalised; truncated tells whether any bit below is set.
    uint64_t hi64(bool &truncated) const {
        truncated = false;
        if (!n_) return 0;
        const int lz = std::countl_zero(w_[n_ - 1]);
        const uint64_t top = w_[n_ - 1];
        const uint64_t next = n_ >= 2 ? w_[n_ - 2] : 0;
        const uint64_t result = lz ? top << lz | next >> (64 - lz) : top;
        truncated = lz ? (next << lz) != 0 : next != 0;
        for (uint32_t i = 0; n_ >= 2 && i + 2 < n_ && !truncated; ++i) truncated = w_[i] != 0;
        return result;
    }

  private:
    static constexpr uint32_t kLimbs = 64;
    void push(uint64_t v) {
        if (!v) return;
        if (n_ == kLimbs) limbs_overflow();
        w_[n_++] = v;
    }
    // Unreachable by the bound above; stop rather than write out of bounds.
    [[noreturn]] static void limbs_overflow() { __builtin_trap(); }
    uint64_t w_[kLimbs];
    uint32_t n_ = 0;
};

template <typename Decide> void round_nearest_tie_even(Adjusted &a, int32_t shift, Decide decide) {
    const uint64_t mask = shift == 64 ? UINT64_MAX : (uint64_t{1} << shift) - 1;
    const uint64_t halfway = shift == 0 ? 0 : uint64_t{1} << (shift - 1);
    const uint64_t truncated_bits = a.mantissa & mask;
    const bool is_above = truncated_bits > halfway;
    const bool is_halfway = truncated_bits == halfway;
    a.mantissa = shift == 64 ? 0 : a.mantissa >> shift;
    a.power2 += shift;
    const bool is_odd = (a.mantissa & 1) == 1;
    a.mantissa += uint64_t{decide(is_odd, is_halfway, is_above)};
}

void round_down(Adjusted &a, int32_t shift) {
    a.mantissa = shift == 64 ? 0 : a.mantissa >> shift;
    a.power2 += shift;
}

// Rounds a 64-bit mantissa to a double's with the given rounding step.
template <typename Step> void round_mantissa(Adjusted &a, Step step) {
    constexpr int32_t mantissa_shift = 64 - kMantissaBits - 1;
    if (-a.power2 >= mantissa_shift) {
        const int32_t shift = -a.power2 + 1;
        step(a, shift < 64 ? shift : 64);
        a.power2 = a.mantissa < (uint64_t{1} << kMantissaBits) ? 0 : 1;
        return;
    }
    step(a, mantissa_shift);
    if (a.mantissa >= (uint64_t{2} << kMantissaBits)) {
        a.mantissa = uint64_t{1} << kMantissaBits;
        ++a.power2;
    }
    a.mantissa &= ~(uint64_t{1} << kMantissaBits);
    if (a.power2 >= kInfinitePower) a = {0, kInfinitePower};
}

Adjusted to_extended(double value) {
    const auto bits = std::bit_cast<uint64_t>(value);
    constexpr int32_t bias = kMantissaBits - kMinExponent;
    const uint64_t mantissa = bits & ((uint64_t{1} << kMantissaBits) - 1);
    const auto exponent = static_cast<int32_t>(bits >> kMantissaBits & 0x7FF);
    if (exponent == 0) return {mantissa, 1 - bias};
    return {mantissa | uint64_t{1} << kMantissaBits, exponent - bias};
}

// The significant digits of the text: from the first non-zero digit to the
// end of the mantissa, possibly with "." and "_" between them.
struct DigitText {
    const char *begin;
    const char *end;
};

constexpr size_t kMaxDigits = 769;

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

// Loads at most 769 digits; if a non-zero digit lies beyond them, one more
// digit 1 stands for the rest, which keeps every comparison with a halfway
// point (at most 767 digits) exact. Returns the number of digits loaded.
size_t load_digits(Big &big, DigitText text) {
    size_t taken = 0, chunk_len = 0;
    uint64_t chunk = 0;
    const char *p = text.begin;
    for (; p < text.end && taken < kMaxDigits; ++p) {
        if (!is_digit(*p)) continue;
        chunk = chunk * 10 + static_cast<uint64_t>(*p - '0');
        ++taken;
        if (++chunk_len == 19) {
            big.mul_small(kPow10[19]);
            big.add_small(chunk);
            chunk = 0;
            chunk_len = 0;
        }
    }
    if (chunk_len) {
        big.mul_small(kPow10[chunk_len]);
        big.add_small(chunk);
    }
    for (; p < text.end; ++p) {
        if (is_digit(*p) && *p != '0') {
            big.mul_small(10);
            big.add_small(1);
            return taken + 1;
        }
    }
    return taken;
}

Adjusted positive_digit_comp(Big &big, int32_t exponent) {
    big.pow5(static_cast<uint32_t>(exponent));
    big.shl(static_cast<uint32_t>(exponent));
    bool truncated = false;
    Adjusted a{big.hi64(truncated), big.bit_length() - 64 + (kMantissaBits - kMinExponent)};
    round_mantissa(a, [truncated](Adjusted &x, int32_t shift) {
        round_nearest_tie_even(x, shift, [truncated](bool odd, bool halfway, bool above) {
            return above || (halfway && truncated) || (odd && halfway);
        });
    });
    return a;
}

// Compares the digits with the halfway point between the candidate b (the
// product rounded down) and the next double, both scaled to integers.
Adjusted negative_digit_comp(Big &real, Adjusted am, int32_t real_exp) {
    Adjusted am_b = am;
    round_mantissa(am_b, [](Adjusted &x, int32_t shift) { round_down(x, shift); });
    Adjusted theor = to_extended(to_double(false, am_b));
    theor.mantissa = theor.mantissa << 1 | 1;
    theor.power2 -= 1;
    Big theor_digits(theor.mantissa);
    const int32_t pow2_exp = theor.power2 - real_exp;
    theor_digits.pow5(static_cast<uint32_t>(-real_exp));
    if (pow2_exp > 0) {
        theor_digits.shl(static_cast<uint32_t>(pow2_exp));
    } else if (pow2_exp < 0) {
        real.shl(static_cast<uint32_t>(-pow2_exp));
    }
    const int ord = real.compare(theor_digits);
    round_mantissa(am, [ord](Adjusted &x, int32_t shift) {
        round_nearest_tie_even(x, shift, [ord](bool odd, bool, bool) { return ord > 0 || (ord == 0 && odd); });
    });
    return am;
}

// value = digits x 10^(digit_exponent + significant - loaded)
Adjusted digit_comp(DigitText digits, int64_t digit_exponent, size_t significant, Adjusted am) {
    am.power2 -= kInvalidBias;
    Big big;
    const size_t loaded = load_digits(big, digits);
    const auto exponent = static_cast<int32_t>(digit_exponent + static_cast<int64_t>(significant - loaded));
    return exponent >= 0 ? positive_digit_comp(big, exponent) : negative_digit_comp(big, am, exponent);
}

// ---- Parsing --------------------------------------------------------------

constexpr const char *kOp = "num-parse";

bool bad_text(const char *message) {
    raise_number(ZUL_INVALID_VALUE, ZUL_NUMBER_TEXT, kOp, message);
    return false;
}

inline bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

bool equals_nocase(const char *p, size_t n, const char *word) {
    for (size_t i = 0; i < n; ++i)
        if (!word[i] || ascii_lower(p[i]) != word[i]) return false;
    return word[n] == '\0';
}

// Running state over the digits of the mantissa.
struct Mantissa {
    uint64_t w = 0;         // the first 19 significant digits
    size_t total = 0;       // every digit, leading zeros included
    size_t significant = 0; // digits from the first non-zero one
    size_t taken = 0;       // digits in w
    bool nonzero_rest = false;
    const char *first_nonzero = nullptr;

    inline void add(const char *p) {
        const auto d = static_cast<uint64_t>(*p - '0');
        ++total;
        if (!first_nonzero) {
            if (!d) return;
            first_nonzero = p;
        }
        ++significant;
        if (taken < 19) {
            w = w * 10 + d;
            ++taken;
        } else if (d) {
            nonzero_rest = true;
        }
    }
};

static_assert(std::endian::native == std::endian::little);

// Eight ASCII digits at once (the digits are known to be digits).
inline uint64_t eight_digits(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    v -= 0x3030303030303030u;
    v = v * 10 + (v >> 8);
    constexpr uint64_t mask = 0x000000FF000000FFu;
    constexpr uint64_t mul1 = 0x000F424000000064u; // 100 + (1000000 << 32)
    constexpr uint64_t mul2 = 0x0000271000000001u; // 1 + (10000 << 32)
    return (((v & mask) * mul1) + (((v >> 16) & mask) * mul2)) >> 32;
}

inline bool eight_are_digits(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return ((v & 0xF0F0F0F0F0F0F0F0u) | (((v + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) ==
           0x3333333333333333u;
}

// The value of the last n (2 to 4) characters before end, if they are all
// digits; the four bytes before end must be readable. Exponents are this
// short, and a loop's exit on their varying length is a guess.
inline bool four_digits_end(const char *end, ptrdiff_t n, uint64_t &value) {
    uint32_t v;
    std::memcpy(&v, end - 4, 4);
    const auto before = static_cast<unsigned>(4 - n) * 8; // bytes ahead of the digits, low in the word
    v = (v ^ 0x30303030u) >> before << before;
    if (((v | (v + 0x76767676u)) & 0x80808080u) != 0) return false; // a byte above 9
    v = v * 10 + (v >> 8);                                          // bytes 0 and 2: the two pairs
    value = (v & 0xFF) * 100 + (v >> 16 & 0xFF);
    return true;
}

// Runs over the digits from p into w (which may wrap for long runs; the
// caller then starts over) and returns the end of the run.
inline const char *accumulate(uint64_t &w, const char *p, const char *end) {
    while (end - p >= 8 && eight_are_digits(p)) {
        w = w * 100000000 + eight_digits(p);
        p += 8;
    }
    while (p < end && is_digit(*p)) w = w * 10 + static_cast<uint64_t>(*p++ - '0');
    return p;
}

// Takes digits of [p, end) into w until it holds 19; returns where it stopped.
inline const char *take_digits(Mantissa &m, const char *p, const char *end) {
    while (m.taken + 8 <= 19 && end - p >= 8) {
        m.w = m.w * 100000000 + eight_digits(p);
        m.taken += 8;
        p += 8;
    }
    while (p < end && m.taken < 19) {
        m.w = m.w * 10 + static_cast<uint64_t>(*p++ - '0');
        ++m.taken;
    }
    return p;
}

inline bool any_nonzero(const char *p, const char *end) {
    for (; p < end; ++p)
        if (*p != '0') return true;
    return false;
}

// The mantissa of two contiguous digit runs.
void gather(Mantissa &m, const char *int_begin, const char *int_end, const char *frac_begin, const char *frac_end) {
    m.total = static_cast<size_t>((int_end - int_begin) + (frac_end - frac_begin));
    const char *p = int_begin;
    while (p < int_end && *p == '0') ++p;
    if (p < int_end) {
        m.first_nonzero = p;
        m.significant = static_cast<size_t>((int_end - p) + (frac_end - frac_begin));
        p = take_digits(m, p, int_end);
        if (p < int_end) {
            m.nonzero_rest = any_nonzero(p, int_end) || any_nonzero(frac_begin, frac_end);
            return;
        }
        p = frac_begin;
    } else {
        p = frac_begin;
        while (p < frac_end && *p == '0') ++p;
        if (p == frac_end) return;
        m.first_nonzero = p;
        m.significant = static_cast<size_t>(frac_end - p);
    }
    p = take_digits(m, p, frac_end);
    m.nonzero_rest = any_nonzero(p, frac_end);
}

// One run of digits with optional single separators between digits. Returns
// false at a misplaced separator.
inline bool scan_run(const char *&p, const char *end, bool separators, Mantissa &m) {
    const char *run = p;
    while (p < end) {
        if (is_digit(*p)) {
            m.add(p++);
        } else if (*p == '_') {
            if (!separators || p == run || p + 1 == end || !is_digit(p[1])) return false;
            ++p;
        } else {
            break;
        }
    }
    return true;
}

} // namespace

bool zul_parse_double(zul_span text, uint32_t flags, double *out) {
    if (!out || (!text.data && text.len)) {
        zul_raise_invalid_argument();
        return false;
    }
    if (flags & ~uint32_t{ZUL_PARSE_TRIM | ZUL_PARSE_SEPARATORS | ZUL_PARSE_SPECIAL}) {
        raise_number(ZUL_INVALID_VALUE, ZUL_NUMBER_ARGUMENT, kOp, "invalid floating-point parse flags");
        return false;
    }
    const char *p = text.data;
    const char *end = p + text.len;
    if (flags & ZUL_PARSE_TRIM) {
        while (p < end && is_space(*p)) ++p;
        while (end > p && is_space(end[-1])) --end;
    }
    if (p == end) return bad_text("floating-point text is empty");
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        if (++p == end) return bad_text("floating-point sign is not followed by a value");
    }
    if (flags & ZUL_PARSE_SPECIAL) {
        const auto n = static_cast<size_t>(end - p);
        if (equals_nocase(p, n, "inf") || equals_nocase(p, n, "infinity")) {
            *out = negative ? -__builtin_inf() : __builtin_inf();
            return true;
        }
        if (equals_nocase(p, n, "nan")) {
            *out = std::bit_cast<double>(uint64_t{0x7ff8000000000000u} | uint64_t{negative} << 63);
            return true;
        }
    }
    const bool separators = flags & ZUL_PARSE_SEPARATORS;
    Mantissa m;
    size_t int_digits;
    if (separators) {
        if (!scan_run(p, end, true, m)) return bad_text("invalid separator in floating-point integer part");
        int_digits = m.total;
        if (p < end && *p == '.') {
            ++p;
            if (!scan_run(p, end, true, m)) return bad_text("invalid separator in floating-point fraction");
        }
    } else {
        // Without separators both runs are contiguous digits. Leading zeros
        // add nothing to w, so up to 19 digits in all w is exact as it stands.
        uint64_t w = 0;
        const char *int_begin = p;
        p = accumulate(w, p, end);
        const char *int_end = p, *frac_begin = p, *frac_end = p;
        if (p < end && *p == '_') return bad_text("invalid separator in floating-point integer part");
        if (p < end && *p == '.') {
            frac_begin = ++p;
            p = accumulate(w, p, end);
            frac_end = p;
            if (p < end && *p == '_') return bad_text("invalid separator in floating-point fraction");
        }
        int_digits = static_cast<size_t>(int_end - int_begin);
        const auto digits = static_cast<size_t>((int_end - int_begin) + (frac_end - frac_begin));
        if (digits <= 19) {
            m.w = w;
            m.total = m.significant = m.taken = digits;
            m.first_nonzero = w ? int_begin : nullptr;
        } else {
            gather(m, int_begin, int_end, frac_begin, frac_end);
        }
    }
    const char *mantissa_end = p;
    if (m.total == 0) return bad_text("floating-point text has no decimal digit");
    int64_t exponent = 0;
    bool saturated = false;
    if (p < end) {
        if (*p != 'e' && *p != 'E') return bad_text("unexpected character after floating-point value");
        ++p;
        bool exp_negative = false;
        if (p < end && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
        const char *run = p;
        uint64_t magnitude = 0;
        // 2 to 4 characters: with the "e" and a digit ahead of them, the four
        // bytes before end lie in the text.
        if (static_cast<size_t>(end - p) - 2 <= 2 && four_digits_end(end, end - p, magnitude)) p = end;
        while (p < end) {
            if (is_digit(*p)) {
                // Below 2^60 a digit more cannot wrap; at or above it, one
                // more digit passes the 2^62 checked below.
                const auto d = static_cast<uint64_t>(*p++ - '0');
                if (magnitude < uint64_t{1} << 60)
                    magnitude = magnitude * 10 + d;
                else
                    saturated = true;
            } else if (*p == '_') {
                if (!separators || p == run || p + 1 == end || !is_digit(p[1]))
                    return bad_text("floating-point exponent has no valid digit");
                ++p;
            } else {
                break;
            }
        }
        if (p == run) return bad_text("floating-point exponent has no valid digit");
        if (p < end) return bad_text("unexpected character after floating-point value");
        // Beyond 2^62 no text that fits in memory can bring the value back.
        if (magnitude > (uint64_t{1} << 62)) saturated = true;
        if (saturated) {
            exponent = exp_negative ? INT64_MIN : INT64_MAX;
        } else {
            exponent = exp_negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        }
    }
    const double zero = negative ? -0.0 : 0.0;
    if (!m.first_nonzero) {
        *out = zero;
        return true;
    }
    if (saturated) {
        if (exponent < 0) {
            *out = zero;
            return true;
        }
        raise_number(ZUL_OUT_OF_RANGE, ZUL_NUMBER_RANGE, kOp, "floating-point value overflows double");
        return false;
    }
    // value = digits x 10^digit_exponent, over every digit of the mantissa.
    const int64_t digit_exponent = exponent + static_cast<int64_t>(int_digits) - static_cast<int64_t>(m.total);
    const int64_t q = digit_exponent + static_cast<int64_t>(m.significant - m.taken);
    if (q < -343) {
        *out = zero;
        return true;
    }
    if (q > 308) {
        raise_number(ZUL_OUT_OF_RANGE, ZUL_NUMBER_RANGE, kOp, "floating-point value overflows double");
        return false;
    }
    const bool truncated = m.nonzero_rest;
    // Clinger: both factors are exact doubles, so one rounding gives the answer.
    if (!truncated && q >= -22 && q <= 22 && m.w <= (uint64_t{1} << 53)) {
        double v = static_cast<double>(m.w);
        v = q < 0 ? v / kExactPow10[-q] : v * kExactPow10[q];
        *out = negative ? -v : v;
        return true;
    }
    Adjusted a = compute_float(q, m.w);
    if (truncated && a.power2 >= 0 && !(a == compute_float(q, m.w + 1))) a = compute_error(q, m.w);
    if (a.power2 < 0) a = digit_comp(DigitText{m.first_nonzero, mantissa_end}, digit_exponent, m.significant, a);
    if (a.power2 == kInfinitePower) {
        raise_number(ZUL_OUT_OF_RANGE, ZUL_NUMBER_RANGE, kOp, "floating-point value overflows double");
        return false;
    }
    *out = to_double(negative, a);
    return true;
}

bool zul::detail::decimal_to_double(uint64_t w, int64_t q, bool negative, double &out) {
    const double zero = negative ? -0.0 : 0.0;
    if (w == 0 || q < -343) {
        out = zero;
        return true;
    }
    if (q > 308) return false;
    if (q >= -22 && q <= 22 && w <= (uint64_t{1} << 53)) {
        double v = static_cast<double>(w);
        v = q < 0 ? v / kExactPow10[-q] : v * kExactPow10[q];
        out = negative ? -v : v;
        return true;
    }
    const Adjusted a = compute_float(q, w);
    if (a.power2 < 0 || a.power2 == kInfinitePower) return false;
    out = to_double(negative, a);
    return true;
}

// ---- Shortest writing -----------------------------------------------------

namespace {

struct Decimal {
    uint64_t digits;
    int32_t exponent;
};

// floor(log2(10^e)) for |e| up to 1233.
constexpr int32_t floor_log2_pow10(int32_t e) { return (e * 1741647) >> 19; }

// Rounds cp * g / 2^128 to odd: the low bit records whether anything was cut.
inline uint64_t round_to_odd(U128 g, uint64_t cp) {
    const u128 x = u128{cp} * g.lo;
    const u128 y = u128{cp} * g.hi + (x >> 64);
    const auto y0 = static_cast<uint64_t>(y);
    const auto y1 = static_cast<uint64_t>(y >> 64);
    return y1 | (y0 > 1 ? 1 : 0);
}

// The shortest decimal in the rounding interval of c * 2^q, nearest to it
// among the shortest (Schubfach).
Decimal shortest(uint64_t c, int32_t q, bool lower_boundary_closer) {
    const bool is_even = (c & 1) == 0;
    const uint64_t cbl = 4 * c - 2 + (lower_boundary_closer ? 1 : 0);
    const uint64_t cb = 4 * c;
    const uint64_t cbr = 4 * c + 2;
    // floor(log10(2^q)), or floor(log10(3/4 * 2^q)) for an asymmetric interval
    const int32_t k = (q * 1262611 - (lower_boundary_closer ? 524031 : 0)) >> 22;
    const int32_t h = q + floor_log2_pow10(-k) + 1;
    const U128 g = ceil_power(-k);
    const uint64_t vbl = round_to_odd(g, cbl << h);
    const uint64_t vb = round_to_odd(g, cb << h);
    const uint64_t vbr = round_to_odd(g, cbr << h);
    const uint64_t lower = vbl + (is_even ? 0 : 1);
    const uint64_t upper = vbr - (is_even ? 0 : 1);
    const uint64_t s = vb / 4;
    if (s >= 10) {
        const uint64_t sp = s / 10;
        const bool up_inside = lower <= 40 * sp;
        const bool wp_inside = 40 * sp + 40 <= upper;
        if (up_inside != wp_inside) return {sp + (wp_inside ? 1 : 0), k + 1};
    }
    const bool u_inside = lower <= 4 * s;
    const bool w_inside = 4 * s + 4 <= upper;
    if (u_inside != w_inside) return {s + (w_inside ? 1 : 0), k};
    const uint64_t mid = 4 * s + 2;
    const bool round_up = vb > mid || (vb == mid && (s & 1) != 0);
    return {s + (round_up ? 1 : 0), k};
}

constexpr char kDigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";

inline void write_pair(char *p, uint32_t v) { std::memcpy(p, kDigitPairs + v * 2, 2); }

// Writes the decimal digits of v ending just before `end`; returns the start.
// Blocks of eight digits split off first: their pairs come from 32-bit
// divisions that do not wait on one another, where pair after pair of a
// 64-bit value would form one long chain.
inline char *write_digits_backward(uint64_t v, char *end) {
    while (v >= 100000000) {
        const auto block = static_cast<uint32_t>(v % 100000000);
        v /= 100000000;
        const uint32_t high = block / 10000, low = block % 10000;
        end -= 8;
        write_pair(end, high / 100);
        write_pair(end + 2, high % 100);
        write_pair(end + 4, low / 100);
        write_pair(end + 6, low % 100);
    }
    auto u = static_cast<uint32_t>(v);
    while (u >= 100) {
        end -= 2;
        write_pair(end, u % 100);
        u /= 100;
    }
    if (u >= 10) {
        end -= 2;
        write_pair(end, u);
    } else {
        *--end = static_cast<char>('0' + u);
    }
    return end;
}

inline char *copy(char *p, const char *s, size_t n) {
    std::memcpy(p, s, n);
    return p + n;
}

} // namespace

size_t zul::detail::write_double(double value, bool bare_integer, char *out) {
    const auto bits = std::bit_cast<uint64_t>(value);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    const auto biased = static_cast<uint32_t>(bits >> 52 & 0x7FF);
    char *p = out;
    if (biased == 0x7FF) {
        if (fraction) return static_cast<size_t>(copy(p, "nan", 3) - out);
        if (bits >> 63) *p++ = '-';
        return static_cast<size_t>(copy(p, "inf", 3) - out);
    }
    if (bits >> 63) *p++ = '-';
    if (biased == 0 && fraction == 0) {
        p = bare_integer ? copy(p, "0", 1) : copy(p, "0.0", 3);
        return static_cast<size_t>(p - out);
    }
    Decimal d;
    const uint64_t c = biased ? fraction | uint64_t{1} << 52 : fraction;
    const int32_t q = biased ? static_cast<int32_t>(biased) - 1075 : -1074;
    if (biased && q <= 0 && q > -53 && (c & ((uint64_t{1} << -q) - 1)) == 0) {
        d = Decimal{c >> -q, 0}; // an integer below 2^53: its own digits
    } else {
        d = shortest(c, q, fraction == 0 && biased > 1);
    }
    while (d.digits % 10 == 0) {
        d.digits /= 10;
        ++d.exponent;
    }
    char digits[24];
    char *const digits_end = digits + sizeof digits;
    const char *first = write_digits_backward(d.digits, digits_end);
    const auto k = static_cast<int32_t>(digits_end - first);
    const int32_t n = k + d.exponent; // value = 0.d1...dk x 10^n
    if (n >= 1 && n <= 21) {
        if (k <= n) {
            p = copy(p, first, static_cast<size_t>(k));
            std::memset(p, '0', static_cast<size_t>(n - k));
            p += n - k;
            if (!bare_integer) p = copy(p, ".0", 2);
        } else {
            p = copy(p, first, static_cast<size_t>(n));
            *p++ = '.';
            p = copy(p, first + n, static_cast<size_t>(k - n));
        }
    } else if (n >= -5 && n <= 0) {
        p = copy(p, "0.", 2);
        std::memset(p, '0', static_cast<size_t>(-n));
        p += -n;
        p = copy(p, first, static_cast<size_t>(k));
    } else {
        *p++ = first[0];
        if (k > 1) {
            *p++ = '.';
            p = copy(p, first + 1, static_cast<size_t>(k - 1));
        }
        *p++ = 'e';
        const int32_t e = n - 1;
        *p++ = e < 0 ? '-' : '+';
        char exp_text[8];
        char *const exp_end = exp_text + sizeof exp_text;
        const char *exp_first = write_digits_backward(static_cast<uint64_t>(e < 0 ? -e : e), exp_end);
        p = copy(p, exp_first, static_cast<size_t>(exp_end - exp_first));
    }
    return static_cast<size_t>(p - out);
}
