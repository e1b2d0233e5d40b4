#include "suite/harness/console.h"

#include <string>

namespace suite {

void Console::coloured(std::string_view text, Colour colour) {
    if (!colour_) {
        write(text);
        return;
    }
    const char* start = "\x1b[32m";
    switch (colour) {
    case Colour::green: start = "\x1b[32m"; break;
    case Colour::red: start = "\x1b[31m"; break;
    case Colour::yellow: start = "\x1b[33m"; break;
    case Colour::cyan: start = "\x1b[36m"; break;
    }
    // One write per coloured piece, so a reader of the stream never sees a sequence torn apart.
    std::string piece = start;
    piece.append(text);
    piece.append("\x1b[0m");
    writer_(piece);
    note_written(text);
}

}  // namespace suite
