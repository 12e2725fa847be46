#include "dataforts/erasure/gf256.hpp"

#include <array>
#include <utility>

namespace qel::dataforts::gf256 {

namespace {
struct Tables {
    std::array<uint8_t, 512> exp{};
    std::array<uint8_t, 256> log{};
    Tables() {
        unsigned x = 1;
        for (unsigned i = 0; i < 255; ++i) {
            exp[i] = static_cast<uint8_t>(x);
            log[x] = static_cast<uint8_t>(i);
            x <<= 1;
            if (x & 0x100) x ^= 0x11D;
        }
        for (unsigned i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    }
};
const Tables& tables() {
    static const Tables t;
    return t;
}
}  // namespace

uint8_t mul(uint8_t a, uint8_t b) noexcept {
    if (a == 0 || b == 0) return 0;
    const auto& t = tables();
    return t.exp[t.log[a] + t.log[b]];
}

uint8_t inv(uint8_t a) noexcept {
    const auto& t = tables();
    return t.exp[255 - t.log[a]];
}

uint8_t exp(unsigned i) noexcept { return tables().exp[i % 255]; }

uint8_t pow(uint8_t a, unsigned e) noexcept {
    if (e == 0) return 1;
    if (a == 0) return 0;
    const auto& t = tables();
    return t.exp[(static_cast<unsigned>(t.log[a]) * e) % 255];
}

Matrix Matrix::identity(size_t n) {
    Matrix m(n, n);
    for (size_t i = 0; i < n; ++i) m.at(i, i) = 1;
    return m;
}

Matrix Matrix::operator*(const Matrix& o) const {
    Matrix out(rows, o.cols);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < o.cols; ++c) {
            uint8_t acc = 0;
            for (size_t i = 0; i < cols; ++i) acc ^= mul(at(r, i), o.at(i, c));
            out.at(r, c) = acc;
        }
    return out;
}

Matrix Matrix::select_rows(const std::vector<size_t>& which) const {
    Matrix out(which.size(), cols);
    for (size_t i = 0; i < which.size(); ++i)
        for (size_t c = 0; c < cols; ++c) out.at(i, c) = at(which[i], c);
    return out;
}

std::optional<Matrix> Matrix::inverse() const {
    const size_t n = rows;
    Matrix a = *this;
    Matrix b = identity(n);
    for (size_t col = 0; col < n; ++col) {
        size_t pivot = col;
        while (pivot < n && a.at(pivot, col) == 0) ++pivot;
        if (pivot == n) return std::nullopt;
        if (pivot != col)
            for (size_t c = 0; c < n; ++c) {
                std::swap(a.at(pivot, c), a.at(col, c));
                std::swap(b.at(pivot, c), b.at(col, c));
            }
        const uint8_t s = inv(a.at(col, col));
        for (size_t c = 0; c < n; ++c) {
            a.at(col, c) = mul(a.at(col, c), s);
            b.at(col, c) = mul(b.at(col, c), s);
        }
        for (size_t r = 0; r < n; ++r) {
            if (r == col || a.at(r, col) == 0) continue;
            const uint8_t f = a.at(r, col);
            for (size_t c = 0; c < n; ++c) {
                a.at(r, c) ^= mul(f, a.at(col, c));
                b.at(r, c) ^= mul(f, b.at(col, c));
            }
        }
    }
    return b;
}

Matrix vandermonde(size_t rows, size_t cols) {
    Matrix v(rows, cols);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) v.at(r, c) = pow(static_cast<uint8_t>(r), static_cast<unsigned>(c));
    return v;
}

Matrix rs_encoding_matrix(size_t k, size_t m) {
    Matrix v = vandermonde(k + m, k);
    std::vector<size_t> top(k);
    for (size_t i = 0; i < k; ++i) top[i] = i;
    // The top block of a Vandermonde matrix with distinct evaluation points is always invertible.
    auto t_inv = v.select_rows(top).inverse();
    return v * *t_inv;
}

}  // namespace qel::dataforts::gf256
