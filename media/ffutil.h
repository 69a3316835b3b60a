#pragma once

// FFmpeg helpers shared by the demultiplexer and the muxer.

#include <string>

namespace ffutil {

// The camm track's codec id as some FFmpeg builds report it (the characters DATB); stock
// FFmpeg leaves the codec of a camm track unknown.
constexpr unsigned kCammCodecId = 0x44415442u;

// Initialises FFmpeg's network layer; called once at start-up.
void init();

// FFmpeg's text for an error code.
std::string err2str(int code);

}  // namespace ffutil
