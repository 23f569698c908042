// What korven's way of committing a change promises today, for the tests
// that check it against crashes and kills. Each is a claim about the
// program: set it to true once the program keeps it, and the tests that
// measure it start to require it instead of reporting it and skipping.
#pragma once

namespace promises {

// IT and S3M changes reach the disk atomically (written beside the module,
// flushed, renamed over it, the folder flushed), so a crash at any moment
// leaves the original or the result.
inline constexpr bool kInPlaceWriteBackIsAtomic = true;

// A run killed at any moment leaves nothing beside the module that a later
// run on it does not clean up: the temporary file has no name until it is
// complete, and one that a killed run left is removed by the next run.
inline constexpr bool kKilledRunLeavesNothing = true;

}  // namespace promises
