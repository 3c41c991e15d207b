/*
 * Builds a CliParams by searching the whole argument list once per switch, so order and repeats
 * make no difference.
 */
#include "app/CliParams.h"

#include <QStringList>

#include <algorithm>
#include <cctype>

namespace vantorell {

namespace {

// Only the argument is lowered, so `name` must be lower case: "-Hide" matches "-hide". The size
// test comes first because std::equal would read past a shorter name.
bool sameSwitch(const std::string &arg, const char *name) {
    const std::string s(name);
    return arg.size() == s.size() && std::equal(arg.begin(), arg.end(), s.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

bool given(const std::vector<std::string> &args, const char *name) {
    return std::any_of(args.begin(), args.end(), [name](const std::string &a) { return sameSwitch(a, name); });
}

}  // namespace

CliParams CliParams::fromArguments(const std::vector<std::string> &args) {
    // Positional: keep the order of the struct's fields, since swapped bools still compile.
    return CliParams{given(args, "-hide"), given(args, "-minimize"), given(args, "-togglestartup"),
                     given(args, "-exitifduplicateinstance")};
}

CliParams CliParams::fromArguments(const QStringList &args) {
    std::vector<std::string> plain;
    for (const QString &a : args) plain.push_back(a.toStdString());
    return fromArguments(plain);
}

}  // namespace vantorell
