#include "Usage.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "Format.h"

namespace mmf_tools {

namespace {

// One form of the command line: what it holds and how each option shows.
class Form {
 public:
  Form(const CLI::App& app, const CLI::Option* mode, const std::vector<const CLI::Option*>& modes,
       const Nesting& nested)
      : app_(app), mode_(mode), modes_(modes), nested_(nested) {}

  // Whether `o` is an option of this form (the mode itself is not: it
  // leads the line).
  bool Holds(const CLI::Option* o) const {
    if (o->get_positional() || o == app_.get_help_ptr() || o == app_.get_version_ptr() ||
        std::find(modes_.begin(), modes_.end(), o) != modes_.end()) {
      return false;
    }
    if (mode_ != nullptr && mode_->get_excludes().count(const_cast<CLI::Option*>(o)) > 0) {
      return false;
    }
    for (const CLI::Option* need : o->get_needs()) {
      if (need != mode_ && !Holds(need)) return false;
    }
    const CLI::Option* outer = Outer(o);
    return outer == nullptr || Holds(outer);
  }

  // The option `o` is shown inside, or null.
  const CLI::Option* Outer(const CLI::Option* o) const {
    for (const auto& [inner, outer] : nested_) {
      if (o->get_name() == inner) return app_.get_option(outer);
    }
    for (const CLI::Option* need : o->get_needs()) {
      if (need != mode_) return need;
    }
    return nullptr;
  }

  // "--name TYPE", with what is nested in it; the type without what CLI11
  // appends to it (":{zstd}", ":INT in [1 - 10000]").
  std::string Item(const CLI::Option* o) const {
    std::string item = o->get_name();
    const std::string type = o->get_type_name().substr(0, o->get_type_name().find(':'));
    if (!type.empty()) item += " " + type;
    for (const CLI::Option* inner : app_.get_options()) {
      if (Holds(inner) && Outer(inner) == o) item += " [" + Item(inner) + "]";
    }
    return item;
  }

  // The line: the mode, each option not nested in another (alternatives
  // together, at the first of them), then the positionals.
  std::string Line() const {
    const std::vector<const CLI::Option*> all = app_.get_options();
    std::vector<const CLI::Option*> top;
    for (const CLI::Option* o : all) {
      if (Holds(o) && Outer(o) == nullptr) top.push_back(o);
    }
    std::string line = mode_ == nullptr ? "" : mode_->get_name() + " ";
    std::vector<const CLI::Option*> done;
    for (const CLI::Option* o : top) {
      if (std::find(done.begin(), done.end(), o) != done.end()) continue;
      line += Alternatives(top, o, &done) + " ";
    }
    std::string positionals;
    for (const CLI::Option* o : all) {
      if (!o->get_positional()) continue;
      if (!positionals.empty()) positionals += " ";
      positionals += o->get_required() ? o->get_name() : "[" + o->get_name() + "]";
    }
    return line + positionals;
  }

 private:
  static bool Excludes(const CLI::Option* a, const CLI::Option* b) {
    return a->get_excludes().count(const_cast<CLI::Option*>(b)) > 0;
  }

  // `first` with the options of `top` it excludes, and those they exclude,
  // in brackets: groups that exclude each other between " | " (in their
  // own brackets when of more than one); each is added to *done.
  std::string Alternatives(const std::vector<const CLI::Option*>& top, const CLI::Option* first,
                           std::vector<const CLI::Option*>* done) const {
    std::vector<const CLI::Option*> linked = {first};
    for (std::size_t i = 0; i < linked.size(); ++i) {
      for (const CLI::Option* o : top) {
        if (Excludes(linked[i], o) && std::find(linked.begin(), linked.end(), o) == linked.end()) {
          linked.push_back(o);
        }
      }
    }
    std::vector<const CLI::Option*> ordered;
    for (const CLI::Option* o : top) {
      if (std::find(linked.begin(), linked.end(), o) != linked.end()) ordered.push_back(o);
    }
    done->insert(done->end(), ordered.begin(), ordered.end());
    if (ordered.size() == 1) return "[" + Item(first) + "]";
    std::vector<std::vector<const CLI::Option*>> groups;
    for (const CLI::Option* o : ordered) {
      const auto fits = [&](const std::vector<const CLI::Option*>& group) {
        return std::none_of(group.begin(), group.end(),
                            [&](const CLI::Option* member) { return Excludes(o, member); });
      };
      const auto group = std::find_if(groups.begin(), groups.end(), fits);
      if (group == groups.end()) {
        groups.push_back({o});
      } else {
        group->push_back(o);
      }
    }
    std::string text;
    for (const auto& group : groups) {
      if (!text.empty()) text += " | ";
      if (group.size() == 1) {
        text += Item(group.front());
        continue;
      }
      for (std::size_t i = 0; i < group.size(); ++i) {
        text += (i == 0 ? "[" : " [") + Item(group[i]) + "]";
      }
    }
    return "[" + text + "]";
  }

  const CLI::App& app_;
  const CLI::Option* mode_;
  const std::vector<const CLI::Option*>& modes_;
  const Nesting& nested_;
};

}  // namespace

std::vector<std::string> UsageForms(const CLI::App& app,
                                    const std::vector<const CLI::Option*>& modes,
                                    const Nesting& nested) {
  std::vector<std::string> forms = {Form(app, nullptr, modes, nested).Line()};
  for (const CLI::Option* mode : modes) forms.push_back(Form(app, mode, modes, nested).Line());
  return forms;
}

std::string UsageText(const std::string& program, const std::vector<std::string>& forms) {
  std::string text;
  for (const std::string& form : forms) {
    text += (text.empty() ? "usage: " : "\n       ") + program + " " + form;
  }
  return text + "   (" + program + " --help for more)";
}

std::string FormsFormatter::make_usage(const CLI::App* /*app*/, std::string name) const {
  std::string text;
  for (const std::string& form : forms_) {
    text += (text.empty() ? get_label("Usage") + ": "
                          : std::string(get_label("Usage").size() + 2, ' ')) +
            name + " " + form + "\n";
  }
  return text;
}

// CLI11's own size parsing does not fit this grammar: it reads K and kB as
// the same unit (both 1000 or both 1024), takes "010" as octal and "0x10"
// as hexadecimal, and has no fractions. Values are checked here and parsed
// by ParseSize.
CLI::Validator SizeValidator(bool allowZero) {
  return CLI::Validator(
      [allowZero](std::string& text) -> std::string {
        const std::optional<std::int64_t> value = mmfwrite::ParseSize(text);
        if (!value) {
          return "'" + text +
                 "' is not a size (a number of bytes, optionally with K, M, G, T or KiB, "
                 "MiB, GiB, TiB for powers of 1024, or kB, MB, GB, TB for powers of 1000; "
                 "a fraction must give whole bytes)";
        }
        if (*value == 0 && !allowZero) return "must be greater than 0";
        return std::string();
      },
      "");
}

}  // namespace mmf_tools
