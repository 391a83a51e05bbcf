#pragma once
// The texts a participant fails with: every one is the complete text for the host's last error
// (an "mls engine: " text, or one of the texts that carry no MLS tag).

#include <string>
#include <string_view>

#include "base/result.h"

namespace zerv::mls {

// Texts of the three kinds of participant error.
inline constexpr std::string_view kTransitionInProgressText =
    "transition in progress: pending staged commit exists";
// A member restored from a saved state may share its keys with another copy of itself (the one
// that saved it, or another restore of the same state), so it sends under none of them.
inline constexpr std::string_view kRestoredSendText =
    "restored state: this member sends nothing until a commit of its own is merged "
    "(zerv_mls_update)";
// ...and what such a copy delivered before cannot be told from a replay.
inline constexpr std::string_view kRestoredReceiveText =
    "restored state: data frames are refused until a commit of its own is merged (they may have "
    "been delivered before the restart)";
// A participant's key package brings it into one group: once the member is in a group with other
// members, the key package's private keys are erased, and no further Welcome can be opened.
inline constexpr std::string_view kKeyPackageUsedText =
    "mls engine: kp: the key package was used up when this member entered a group with other "
    "members; create a new participant to be invited again";
// Joining by Welcome would silently take a member out of the group it is active in.
inline constexpr std::string_view kInGroupText =
    "mls engine: welcome: this member is in a group with other members; create a new participant "
    "to join another group";
// One received commit is held at a time; a second is refused before its key is used, so that it
// can still be processed once the held one is cleared.
inline constexpr std::string_view kCommitHeldText =
    "mls engine: process: a commit of this epoch is already held: finalize or clear it first";
// Once a commit that removed this member is merged, nothing it does can reach the group again.
inline constexpr std::string_view kRemovedText =
    "mls engine: this member was removed from the group";
// The engine's failures: a fixed tag, then the operation's prefix and the engine's description.
inline std::unexpected<Error> mls_error(std::string_view detail) {
  return fail("mls engine: " + std::string(detail));
}
inline std::unexpected<Error> mls_error(std::string_view prefix, const Error& inner) {
  return fail("mls engine: " + std::string(prefix) + inner.message);
}

}  // namespace zerv::mls
