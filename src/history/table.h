#pragma once

// The history as a terminal shows it: one line per attempt under a heading, the columns padded
// to their widest text, the server's reply (or the failure) last.

#include <ostream>
#include <vector>

#include "history/entry.h"

namespace lembrix::history {

// Nothing but a line that says so when there are no rows.
void writeTable(const std::vector<Entry>& rows, std::ostream& out);

}  // namespace lembrix::history
