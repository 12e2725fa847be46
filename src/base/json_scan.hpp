#pragma once
// A strict JSON pull scanner over one text, for readers that turn a document straight into their own
// records (no generic document in between) and must say exactly where reading stopped.
//
// The scanner knows JSON's grammar and nothing of any record: the reader asks for the next piece
// (a string, a number, a literal, the next member of an object, the next element of an array, or a
// value it skips) and gets it with byte offsets into the text. Nothing is allocated per token: a
// string without escapes views the text itself, one with escapes is decoded into a buffer the scanner
// reuses, and the open containers are tracked in a fixed bit set.
//
// What it accepts: JSON with white space = space, tab, line feed, carriage return; nesting at most
// `max_depth` (<= kScanDepthCapacity) arrays and objects deep, skipped values included; escapes decoded,
// \u surrogates only as a high/low pair; strings checked for UTF-8 in the mode the reader asks for.
// Numbers are checked against the grammar and classified: a non-negative integer that fits in 64 bits
// is `U64`, a negative one that fits `I64`, anything else (fraction, exponent, out of range)
// `Double`; the literal text is kept in every case.
//
// A refusal is a `ScanFault`: what went wrong and the byte offset where it was seen (the offending
// byte, or the text's size at the end of input), plus for \u faults the offset of the escape's
// backslash. Faults are distinct wherever the readers' messages differ (end of input right after '{',
// after a member, after a comma, ...), so that each reader renders them in its own words and its own
// line/column convention.
//
// Objects are read with `next_key` (the name, its ':' still to come) and `colon`, arrays with
// `next_element`; both return `End` once the closing bracket is consumed. `read_fields` reads an
// object by a table of the fields a record declares; `match_fields` applies the same table to members
// a reader has collected first.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qel::json {

// The nesting the scanner accepts unless told otherwise (the strict DOM reader's limit, kJsonMaxDepth).
inline constexpr std::size_t kScanMaxDepth = 127;
// The deepest nesting a reader may ask for (the record readers of stored files allow 128 levels).
inline constexpr std::size_t kScanDepthCapacity = 128;

enum class ScanCode : uint8_t {
    None,
    TooDeep,                 // at: the opening bracket of the first level too many
    EofValue,                // where a value should start
    ExpectedValue,           // at: a byte that starts no value
    EofObjectFirst,          // right after '{'
    EofObjectNext,           // after a member, where ',' or '}' belongs
    EofObjectAfterComma,     // after a member's ','
    EofColon,                // after a member name, where ':' belongs
    KeyMustBeString,         // at: the byte where a member name should start
    ExpectedColon,           // at: the byte after a member name that is not ':'
    ExpectedCommaOrBrace,    // at: the byte after a member that is neither ',' nor '}'
    EofArrayFirst,           // right after '['
    EofArrayNext,            // after an element, where ',' or ']' belongs
    EofArrayAfterComma,      // after an element's ','
    ExpectedCommaOrBracket,  // at: the byte after an element that is neither ',' nor ']'
    TrailingComma,           // at: the closing bracket right after a ','
    EofString,               // inside a string (the hex digits of a \u escape excepted)
    ControlCharacter,        // at: a byte below 0x20 inside a string
    InvalidUtf8,             // at: the bad byte (Utf8Check::AtByte) or the opening quote (AtClose)
    InvalidEscape,           // at: the byte after a backslash that starts no escape
    HexEof,                  // the text ends inside the four hex digits of a \u escape
    HexDigit,                // at: a byte among those four that is not a hex digit
    LoneTrailingSurrogate,   // a \u escape of DC00-DFFF not preceded by a high one
    LoneLeadingSurrogate,    // a \u escape of D800-DBFF not followed by "\u"
    LowSurrogateOutOfRange,  // a high surrogate followed by a \u escape outside DC00-DFFF
    EofNumber,               // the text ends where a number still needs a digit
    InvalidNumber,           // at: the byte where a number needs a digit
    EofLiteral,              // the text ends inside true, false or null
    InvalidLiteral,          // at: the first byte that differs from true, false or null
    TrailingCharacters,      // at: the first byte after the document that is not white space
};

struct ScanFault {
    ScanCode code = ScanCode::None;
    std::size_t at = 0;      // where the fault was seen: a byte offset, or the text's size at its end
    std::size_t escape = 0;  // \u faults: the backslash that began the (high) escape
    bool low = false;        // \u faults: in the second escape of a surrogate pair

    // Where the hex digits of the failing \u escape start.
    std::size_t hex_start() const noexcept { return escape + (low ? 8 : 2); }
};

// How strings are checked for UTF-8.
enum class Utf8Check : uint8_t {
    None,     // bytes are taken as they are
    AtByte,   // the first byte outside a well-formed sequence is refused where it stands
    AtClose,  // a string holding one is refused at its opening quote once it has been read through
};

struct Number {
    enum class Kind : uint8_t { U64, I64, Double };
    std::string_view text;  // as written
    std::size_t at = 0;     // offset of its first byte
    Kind kind = Kind::U64;
    bool negative = false;
    bool integer = true;  // written without fraction and exponent
    uint64_t u64 = 0;     // Kind::U64
    int64_t i64 = 0;      // Kind::I64 ("-0" is I64 0)

    // The nearest double; a literal beyond the double range gives the infinity of its sign.
    double to_double() const noexcept;
};

// What a member or element request found.
enum class Next : uint8_t { Item, End, Fault };

// The kind of value that starts at a position.
enum class Start : uint8_t { Object, Array, String, Number, True, False, Null, Eof, Other };

class Scanner {
public:
    explicit Scanner(std::string_view text, Utf8Check utf8 = Utf8Check::AtByte,
                     std::size_t max_depth = kScanMaxDepth) noexcept;

    std::string_view text() const noexcept { return text_; }
    std::size_t pos() const noexcept { return pos_; }
    std::size_t depth() const noexcept { return depth_; }
    bool at_end() const noexcept { return pos_ >= text_.size(); }
    // The byte at pos(), '\0' at the end of the text.
    char peek() const noexcept { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    void skip_space() noexcept;
    // What starts at pos() (no white space skipped).
    Start start() const noexcept;

    // Where reading stands, to read the same stretch again (a reader that looks ahead). Only a mark
    // taken outside the containers opened since may be reset to.
    struct Mark {
        std::size_t pos;
        std::size_t depth;
    };
    Mark mark() const noexcept { return {pos_, depth_}; }
    void reset(Mark m) noexcept;

    // ---- scalars at pos() (no white space skipped); false with fault() set on a refusal

    // A string at '"'. `out` views the text, or the scanner's buffer when the string holds escapes
    // (valid until the next string read).
    bool string(std::string_view& out);
    // A number at '-' or a digit.
    bool number(Number& out);
    // `word` is "true", "false" or "null".
    bool literal(std::string_view word);
    // Any value at pos(), contents unused.
    bool skip_value();

    // ---- for readers that describe a value they refuse as it is written

    // Consumes `word` when the text at pos() continues with it; else consumes nothing.
    bool take(std::string_view word) noexcept;
    // Consumes the run of bytes at pos() that can occur in a number (digits, '+', '-', '.', 'e', 'E'),
    // unchecked against the grammar, and returns it (empty when none starts there).
    std::string_view number_run() noexcept;

    // ---- containers

    // '{' or '[' at pos(): counted against the depth limit and consumed.
    bool open();
    // Inside an object: the next member's name (its ':' not consumed yet; see colon()) and the offset
    // of its opening quote, or End once '}' is consumed. A name with escapes views a buffer of its own,
    // valid until the next next_key.
    Next next_key(std::string_view& name, std::size_t& name_at);
    // The ':' after a member name, and the white space after it.
    bool colon();
    // Inside an array: Item when an element starts at pos() (white space skipped), End once ']' is
    // consumed.
    Next next_element();
    // After the document: only white space may follow.
    bool finish();

    const ScanFault& fault() const noexcept { return fault_; }
    // Records a fault (the first one stays) and returns false.
    bool fail(ScanCode code, std::size_t at) noexcept;

private:
    bool string_body(std::string& buffer, std::string_view& out);
    bool hex4(std::size_t escape, bool low, unsigned& out);
    bool fail_escape(ScanCode code, std::size_t at, std::size_t escape, bool low) noexcept;
    std::size_t utf8_sequence(std::size_t i) const noexcept;

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::size_t max_depth_;
    Utf8Check utf8_;
    std::bitset<kScanDepthCapacity + 1> first_;  // per open level: no member or element read yet
    std::string scratch_;
    std::string key_scratch_;
    ScanFault fault_;
};

// ---- field tables

// One field a record declares. A `required` field that does not appear is reported as missing (the
// first such in table order).
struct FieldSpec {
    std::string_view name;
    bool required = true;
};

struct FieldsResult {
    enum class Status : uint8_t { Ok, Fault, Duplicate, Missing };
    Status status = Status::Ok;
    std::size_t field = 0;  // Duplicate, Missing: the index in the table
    std::size_t at = 0;     // Duplicate: the repeated name's opening quote; Missing: the closing '}'
};

// Reads the rest of an object whose '{' the scanner has consumed (open()); `seen` (one flag per field)
// may already hold fields the reader took itself. A member named in `fields` is handed to
// `take(index, name_at)` with pos() on its value, which it must read; any other member to
// `other(name, name_at)`, which must read or skip it. A field named twice stops reading with
// Duplicate (after its ':'); a callback returning false, or a fault of the scanner, with Fault.
template <class Take, class Other>
FieldsResult read_fields(Scanner& s, std::span<const FieldSpec> fields, std::span<bool> seen, Take&& take,
                         Other&& other) {
    using Status = FieldsResult::Status;
    for (;;) {
        std::string_view name;
        std::size_t name_at = 0;
        const Next n = s.next_key(name, name_at);
        if (n == Next::Fault) return {Status::Fault, 0, 0};
        if (n == Next::End) break;
        std::size_t f = 0;
        while (f < fields.size() && fields[f].name != name) ++f;
        if (!s.colon()) return {Status::Fault, 0, 0};
        if (f < fields.size()) {
            if (seen[f]) return {Status::Duplicate, f, name_at};
            seen[f] = true;
            if (!take(f, name_at)) return {Status::Fault, 0, 0};
        } else if (!other(name, name_at)) {
            return {Status::Fault, 0, 0};
        }
    }
    const std::size_t closed_at = s.pos() - 1;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].required && !seen[f]) return {Status::Missing, f, closed_at};
    }
    return {};
}

// The same rules for members a reader has collected first: `name_at(m)` gives member m's name and
// the offset a repeat of it is reported at, in text order. `found[f]` becomes the index of the member
// that gives field f, or npos. Missing is reported at `closed_at`.
template <class NameAt>
FieldsResult match_fields(std::span<const FieldSpec> fields, std::size_t members, NameAt&& name_at,
                          std::span<std::size_t> found, std::size_t closed_at) {
    using Status = FieldsResult::Status;
    constexpr std::size_t npos = static_cast<std::size_t>(-1);
    for (auto& i : found) i = npos;
    for (std::size_t m = 0; m < members; ++m) {
        const std::pair<std::string_view, std::size_t> member = name_at(m);
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (fields[f].name != member.first) continue;
            if (found[f] != npos) return {Status::Duplicate, f, member.second};
            found[f] = m;
        }
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].required && found[f] == npos) return {Status::Missing, f, closed_at};
    }
    return {};
}

}  // namespace qel::json
