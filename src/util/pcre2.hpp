#pragma once
// PCRE2 for 8-bit text, and owners for the objects it hands out.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "util/handle.hpp"

namespace orvalis::pcre {

// A compiled pattern.
using Code = Handle<pcre2_code*, pcre2_code_free>;

// The match data of one pattern's matches.
using MatchData = Handle<pcre2_match_data*, pcre2_match_data_free>;

}  // namespace orvalis::pcre
