// The tools' usage text and value checks, made from their CLI11 definitions
// so that what the usage shows is what the parser takes.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <utility>
#include <vector>

namespace mmf_tools {

// Options shown inside another's brackets, as they only count with it:
// {inner, outer}, as --sync-interval inside [--sync MODE [...]].
using Nesting = std::vector<std::pair<std::string, std::string>>;

// The forms of the command line `app` defines, one a line, without the
// program's name: first the form with none of `modes`, then one per mode,
// that mode first. A form holds the options its mode does not exclude whose
// needs it holds (an option needing the mode follows it), each in brackets,
// in the order they were defined, then the positionals. Options that
// exclude each other are alternatives, [A | B] or [[A] [B] | [C] [D]]; one
// nested in another (by `nested`, or by needing an option other than the
// mode) is shown inside that one's brackets.
// REQUIRES: options of a form that exclude each other do so in whole groups
//           (every option of one alternative excludes every one of another).
// REQUIRES: every name in `nested` is an option of `app`.
// Returns the forms, the one without a mode first.
std::vector<std::string> UsageForms(const CLI::App& app,
                                    const std::vector<const CLI::Option*>& modes,
                                    const Nesting& nested);

// The usage text: "usage: PROGRAM FORM", the further forms each on a line
// of its own under the first, and "(PROGRAM --help for more)" after the last.
// Returns the text, without a final newline.
std::string UsageText(const std::string& program, const std::vector<std::string>& forms);

// A --help whose "Usage:" lines are `forms`, instead of CLI11's
// "[OPTIONS] STEM EXT".
class FormsFormatter : public CLI::Formatter {
 public:
  explicit FormsFormatter(std::vector<std::string> forms) : forms_(std::move(forms)) {}
  std::string make_usage(const CLI::App* app, std::string name) const override;

 private:
  std::vector<std::string> forms_;
};

// Checks that an option's value is a size, as ParseSize reads it.
// Returns a validator whose message names the grammar; with `allowZero`
// false, 0 is refused too.
CLI::Validator SizeValidator(bool allowZero);

}  // namespace mmf_tools
