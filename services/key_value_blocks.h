// Tokenizer and readers of key-value blocks.
//
// A few control-file sections (point output, data-assimilation rules) hold
// blocks in braces whose items are written as
//
//     key = value;
//
// The caller reads such a section into one text, line breaks included, cuts
// the blocks out of it with `block_body` and takes single values out of a
// block with the key readers. `split_tokens` splits a string at any of a set
// of separator characters; the list readers and the table readers of the
// set-up use it.
//
// Matching is deliberately plain: a key is found as a substring anywhere in
// the block (the scalar readers take its first occurrence, the list readers
// its last), the value is whatever lies between the next "=" and the next
// ";", and values are converted by formatted stream input. Malformed values
// are not reported: they give 0, a shortened number or an unchanged target.
//
// All operations are stateless free functions; they write no diagnostics and
// change only the objects handed to them. They throw std::out_of_range where
// a block or a key is missing; callers turn that into their own fatal code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Appends every token of `text` to `tokens` and returns the number of strings
// `tokens` then holds (earlier entries included). Each character of
// `separators` separates tokens; runs of separators count as one and no empty
// token is produced. A token that begins with a double quote (when the quote
// is not itself a separator) runs to the next unescaped double quote and keeps
// its quotes and backslashes; the one character behind a token is always
// passed over.
int split_tokens(const std::string& text, const std::string& separators,
                 std::vector<std::string>& tokens);

// Returns the body of the first block of `text`: everything after the first
// "{" up to and including the first "}" behind it (or to the end when there is
// none). `text` loses everything up to and including its first "}" (all of it
// when there is none). Throws std::out_of_range, leaving `text` unchanged,
// when `text` holds no "{".
std::string block_body(std::string& text);

// Scalar readers: find the first occurrence of `key` in `block` and store the
// value that follows it. Throw std::out_of_range, leaving `target` unchanged,
// when `key` does not occur. An empty or blank value leaves `target` unchanged.
void read_key_string(const std::string& block, const std::string& key, std::string& target);
void read_key_int(const std::string& block, const std::string& key, std::int32_t& target);
void read_key_double(const std::string& block, const std::string& key, double& target);

// List readers: find the last occurrence of `key` in `block`, split its value
// at tabs, blanks, ";" and ",", and append one element per token. Return the
// number of elements `values` then holds, or 0 (list unchanged) when `key`
// does not occur.
int read_key_double_list(const std::string& block, const std::string& key,
                         std::vector<double>& values);
int read_key_int_list(const std::string& block, const std::string& key,
                      std::vector<std::int32_t>& values);
