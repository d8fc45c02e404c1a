// Result<T>: a value or an Error. Operations that return nothing on success
// return a plain Error (empty on success).
#pragma once

#include <tl/expected.hpp>

#include "base/error.h"

namespace tavro::base {

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace tavro::base
