#include "zere/folds/fold.hpp"

#include <fmt/format.h>

namespace qel::zere::folds {

std::string FoldError::to_string() const {
    switch (kind) {
        case Kind::InvalidGeneration: return fmt::format("invalid generation 0 from publisher {}", value);
        case Kind::RestoreRefused: return fmt::format("restore refused: fold is non-empty (len={})", value);
        case Kind::NoApply: return fmt::format("no apply operation installed for record kind {}", value);
    }
    return "fold error";
}

}  // namespace qel::zere::folds
