#pragma once

// FFmpeg helpers shared by the demultiplexer and the muxer.

#include <string>

namespace ffutil {

// Initialises FFmpeg's network layer; called once at start-up.
void init();

// FFmpeg's text for an error code.
std::string err2str(int code);

}  // namespace ffutil
