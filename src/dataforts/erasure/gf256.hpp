#pragma once
// GF(2^8) with the reducing polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D) and generator 2, and the
// small dense matrices the Reed-Solomon coder is made of. The parity bytes stored with every
// erasure-coded blob depend on exactly this arithmetic.

#include <cstdint>
#include <optional>
#include <vector>

namespace qel::dataforts::gf256 {

uint8_t mul(uint8_t a, uint8_t b) noexcept;
uint8_t inv(uint8_t a) noexcept;              // a != 0
uint8_t pow(uint8_t a, unsigned e) noexcept;  // pow(0, 0) = 1
uint8_t exp(unsigned i) noexcept;             // 2^i

// Row-major rows x cols.
struct Matrix {
    size_t rows = 0, cols = 0;
    std::vector<uint8_t> v;
    Matrix() = default;
    Matrix(size_t r, size_t c) : rows(r), cols(c), v(r * c, 0) {}
    uint8_t& at(size_t r, size_t c) { return v[r * cols + c]; }
    uint8_t at(size_t r, size_t c) const { return v[r * cols + c]; }
    static Matrix identity(size_t n);
    Matrix operator*(const Matrix& o) const;
    // The rows given, in that order.
    Matrix select_rows(const std::vector<size_t>& rows) const;
    // Gauss-Jordan inverse of a square matrix; nullopt when singular.
    std::optional<Matrix> inverse() const;
};

// V[r][c] = r^c for r < rows, c < cols.
Matrix vandermonde(size_t rows, size_t cols);
// E = V * T^-1 for the (k + m) x k Vandermonde matrix V and its top k x k block T: the top k rows of E
// are the identity, the other m rows make the parity.
Matrix rs_encoding_matrix(size_t k, size_t m);

}  // namespace qel::dataforts::gf256
