#pragma once
// The argument blocks of the signal types: a CBOR map with unsigned-integer keys holding the keys
// each type needs as unsigned integers. Checked by receivers only.

#include "base/bytes.h"
#include "base/result.h"
#include "myrk/signal.h"

namespace zerv::myrk {

// Succeeds for JOIN and LEAVE whatever the block holds. Otherwise the error is the type's schema
// text, e.g. "MUTE/UNMUTE: missing key 0 (target_member_id)".
Result<void> check_args(SignalType type, ByteView args);

}  // namespace zerv::myrk
