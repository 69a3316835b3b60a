#pragma once

// FFmpeg helpers shared by the demultiplexer and the muxer.

#include <cstddef>
#include <cstdint>
#include <string>

namespace ffutil {

// The camm track's codec id as some FFmpeg builds report it (the characters DATB); stock
// FFmpeg leaves the codec of a camm track unknown.
constexpr unsigned kCammCodecId = 0x44415442u;

// Initialises FFmpeg's network layer; called once at start-up.
void init();

// From now on FFmpeg's messages (and those of the codecs it runs: libx264's) go to the
// application log's writer for standard error (orv_log::library_text), never straight to the
// descriptor: a standard error that takes nothing holds no thread that logs. Before the log
// starts, and once it is gone, they go where FFmpeg writes them by default.
void send_messages_to_log();

// av_malloc'ed memory for `size` bytes of a stream, followed by FFmpeg's input padding
// (AV_INPUT_BUFFER_PADDING_SIZE bytes) zeroed: FFmpeg's readers may read that far past the bytes
// they are given. Null when out of memory. Freed with av_free.
uint8_t* alloc_padded(size_t size);

// FFmpeg's text for an error code.
std::string err2str(int code);

}  // namespace ffutil
