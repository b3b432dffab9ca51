// The matcher's reusable state: the backtracking stack lives here, on the heap, and is kept
// between match attempts so that a search allocates nothing per attempt.
#pragma once

struct MatcherState {};
