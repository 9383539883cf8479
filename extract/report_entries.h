#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "system/digest.h"

// The entries of a report's Digital Forensics XML document: one for each image and each
// abandoned start that the scan found, in the format's terms where it has them and in
// elements of the tool's own (prefix `karvel:`) where it has none, and the text they are
// made of.

/// Append the `length` bytes at `text` to `xml` as XML character data that can go in an
/// element or an attribute. Valid UTF-8 is kept as it is, with '<', '>', '&' and '"' as
/// entities; each byte that is no part of a character XML allows (a control character, a
/// byte that is not valid UTF-8), and each '\', is written as \xNN, two upper-case hex
/// digits, so that any name reads back byte for byte.
void append_xml_text(std::string& xml, const char* text, std::size_t length);

/// Append a `fileobject` for the image of `length` bytes at `start` in the input, saved
/// as `name`, whose bytes have the SHA-256 `digest`.
void append_saved_image(
    std::string& xml, const char* name, std::int32_t start, std::int32_t length, const ImageDigest& digest);

/// Append the start at `start` that a later start abandoned.
void append_abandoned_start(std::string& xml, std::int32_t start);

/// Append the image of `length` bytes at `start` that was not saved under `name` (nullptr:
/// no name was left for it), with the error line the console showed for it.
void append_unsaved_image(
    std::string& xml, const char* name, std::int32_t start, std::int32_t length, const char* error_line);

/// Append the image that starts at `start` and is still open where the input ends,
/// `length` bytes later.
void append_unfinished_image(std::string& xml, std::int32_t start, std::int32_t length);
