/*
 * Lets code that holds only a property's description read, write, explain and convert its value.
 * The kind ties this together: it picks the wording for messages and the codec, and says which
 * alternative a TPropValue must hold. Text coming in goes from Parse to ReadLiteral, which finds
 * one literal with the scans of FormNotation, and then to LiteralValue, which fits it to the
 * property; text going out is written by the kind's Format function. The class lookups at the end
 * follow the Parent links.
 */
#include <skylark/core/TypeInfo.h>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <skylark/core/TComponent.h>
#include <skylark/core/TDataModule.h>
#include "framework/core/FormNotation.h"

namespace skylark {

namespace {

// What the framework says of each kind, in the order of TTypeKind.
struct TKindText {
  const char* Name;
  const char* Takes;  // as a message says what a property of the kind takes
  const char* Rule;   // the rule of a property whose class gives none
};
// Indexed by the number of the kind without a range check, as kCodecs is: a new kind needs its
// entry at the same position in both, and a case in KindOfValue.
constexpr TKindText kKinds[] = {
    {"Integer", "an integer", "takes any 32-bit integer"},
    {"Boolean", "True or False", "takes True or False"},
    {"String", "a string in quotes", "takes any text"},
    {"Method", "the name of a method", "takes a method published by the form's root, or none"},
};

const TKindText& KindText(TTypeKind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}

}  // namespace

const char* TypeKindName(TTypeKind kind) {
  return KindText(kind).Name;
}

const char* KindTakes(TTypeKind kind) {
  return KindText(kind).Takes;
}

String MethodTypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, which the caller must release with free, hence
  // the deleter. When it fails, the raw type name is used.
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? String(readable.get()) : String(type.name());
}

TTypeKind KindOfValue(const TPropValue& value) {
  // The numbers are the positions of the alternatives in TPropValue, so reordering that variant
  // would change the kind reported here.
  switch (value.index()) {
    case 0:
      return TTypeKind::tkInteger;
    case 1:
      return TTypeKind::tkBoolean;
    case 2:
      return TTypeKind::tkString;
    default:
      return TTypeKind::tkMethod;
  }
}

namespace {

// The bytes in form notation, whole pieces only (a quoted run closed, no #nn split), up to
// `limit` characters; "…" stands for the rest when the text goes on.
String Quote(const String& bytes, std::size_t limit) {
  String out;
  // True while out ends inside an open quoted run. The text it's followed by a line feed becomes
  // 'it''s'#10: the inner quote is doubled, and the run is closed before the # byte.
  bool quoted = false;
  String piece;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const bool printable = c >= 32 && c <= 126;
    piece.clear();
    if (printable) {
      if (!quoted) piece += '\'';
      piece += ch;
      if (ch == '\'') piece += '\'';
    } else {
      if (quoted) piece += '\'';
      piece += '#';
      piece += std::to_string(c);
    }
    // Room for the quote that closes a quoted run.
    if (out.size() + piece.size() + (printable ? 1 : 0) > limit) {
      if (quoted) out += '\'';
      return out + kCutMark;
    }
    out += piece;
    quoted = printable;
  }
  if (quoted) out += '\'';
  // Only empty input gets here with nothing written; it becomes a pair of quotes, which reads back
  // as an empty string.
  return out.empty() ? String("''") : out;
}

}  // namespace

String FormQuote(const String& bytes) {
  // No size exceeds npos, so nothing is cut. Text that must read back needs this form, since a
  // shortened one has lost bytes.
  return Quote(bytes, String::npos);
}

String FormQuoteShort(const String& bytes, std::size_t limit) {
  return Quote(bytes, limit);
}

String ShownText(const String& text, std::size_t limit) {
  // Text is shown bare only if it is not empty, fits the limit and is all printable ASCII;
  // otherwise it appears in form notation, where an empty text is visible as a pair of quotes.
  bool printable = !text.empty() && text.size() <= limit;
  for (char c : text) printable = printable && c >= 32 && c <= 126;
  return printable ? text : FormQuoteShort(text, limit);
}

namespace {

// Set runs this before the writer is called and Text before formatting, so a wrong kind gives a
// message naming the property instead of a failed std::get.
void CheckKind(const TPropInfo& prop, const TPropValue& value) {
  if (KindOfValue(value) != prop.Kind)
    throw Exception("Property " + prop.Name + " takes a value of type " + TypeKindName(prop.Kind) +
                    ", not " + TypeKindName(KindOfValue(value)));
}

String RootLabel(const TDataModule* root) {
  if (root == nullptr) return "the form's root";
  return root->Name().empty() ? "a " + root->ClassType().ClassName : root->Name();
}

// One literal of form notation with nothing but blanks around it; strings may be joined by
// '+', as the reader reads them. None when the text holds no such literal or more than one.
std::optional<TFormLiteral> ReadLiteral(const String& text) {
  auto skip = [&](std::size_t at) {
    while (at < text.size() && IsFormBlank(text[at])) ++at;
    return at;
  };
  // The zero byte past the end starts no token, so an empty or blank text falls through to the
  // last branch and gives none.
  auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  std::size_t pos = skip(0);
  TFormLiteral literal;
  if (IsIdentStart(at(pos))) {
    std::size_t end = ScanIdentifier(text, pos);
    literal.Text = text.substr(pos, end - pos);
    pos = end;
  } else if (IsDecimalDigit(at(pos)) ||
             ((at(pos) == '-' || at(pos) == '+') && IsDecimalDigit(at(pos + 1)))) {
    std::size_t end = ScanInteger(text, pos, literal.Int);
    literal.Kind = TFormLiteral::Integer;
    literal.Text = text.substr(pos, end - pos);
    pos = end;
  } else if (at(pos) == '\'' || at(pos) == '#') {
    literal.Kind = TFormLiteral::String;
    // 'ab' + #10 gives three bytes. A plus with no further string part after it makes the whole
    // text no literal.
    for (;;) {
      String part;
      pos = skip(ScanString(text, pos, part));
      literal.Text += part;
      if (at(pos) != '+') break;
      pos = skip(pos + 1);
      if (at(pos) != '\'' && at(pos) != '#') return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Anything left over, as in 5 6, voids the literal instead of being dropped silently.
  if (skip(pos) != text.size()) return std::nullopt;
  return literal;
}

TPropValue ParseText(const TPropInfo& prop, const String& text, const TDataModule* root) {
  // The counterpart of FormatMethod, which writes an unset handler as an empty text. It must come
  // before ReadLiteral, which finds no literal in a blank text.
  if (prop.Kind == TTypeKind::tkMethod && Trim(text).empty()) return TMethod{};
  std::optional<TFormLiteral> literal;
  try {
    literal = ReadLiteral(text);
  } catch (const TNotationError& e) {
    throw Exception(prop.Name + ": " + e.What);
  }
  // A text meant as a string is often given bare: say how to write it.
  if (!literal || (prop.Kind == TTypeKind::tkString && literal->Kind != TFormLiteral::String)) {
    // A string property given the bare word hello is refused with the hint to write 'hello'.
    String hint = prop.Kind == TTypeKind::tkString ? " (write " + FormQuoteShort(text) + ")" : "";
    throw Exception(prop.Name + " takes " + KindTakes(prop.Kind) + ", not " +
                    (Trim(text).empty() ? String("an empty text") : ShownText(text)) + hint);
  }
  return LiteralValue(prop, *literal, root, RootLabel(root));
}

String FormatInteger(const TPropInfo&, const TPropValue& value, const TDataModule*) {
  return std::to_string(std::get<std::int32_t>(value));
}

String FormatBoolean(const TPropInfo&, const TPropValue& value, const TDataModule*) {
  return std::get<bool>(value) ? "True" : "False";
}

String FormatString(const TPropInfo&, const TPropValue& value, const TDataModule*) {
  return FormQuote(std::get<String>(value));
}

String FormatMethod(const TPropInfo& prop, const TPropValue& value, const TDataModule* root) {
  const TMethod& method = std::get<TMethod>(value);
  if (!method) return String();
  std::optional<String> name;
  if (root != nullptr) name = root->MethodName(method);
  // Without a root there is no name, so a set handler throws here; past this line root is not
  // null.
  if (!name) throw Exception("the handler is not a method published by " + RootLabel(root));
  std::optional<String> type = root->MethodType(*name);
  // A matching name is not enough: reading resolves it for the property's handler type, so a
  // method published for another type is refused while writing.
  if (type && *type != prop.MethodType)
    throw Exception("method " + *name + " of " + RootLabel(root) + " is published for " + *type +
                    ", not " + prop.MethodType);
  return *name;
}

const void* FindExtension(const std::vector<TExtension>& extensions, std::string_view key) {
  // Keys are compared as text, not by address, and the first match wins. The null test must come
  // first, because the comparison reads through the pointer.
  for (const TExtension& e : extensions)
    if (e.Key != nullptr && key == e.Key) return e.Data;
  return nullptr;
}

// In the order of TTypeKind. One parser serves the four kinds, since LiteralValue branches on the
// kind.
const TValueCodec kCodecs[] = {
    {&FormatInteger, &ParseText},
    {&FormatBoolean, &ParseText},
    {&FormatString, &ParseText},
    {&FormatMethod, &ParseText},
};

}  // namespace

const TValueCodec& CodecOf(TTypeKind kind) {
  return kCodecs[static_cast<std::size_t>(kind)];
}

// This and the functions like it work on a temporary: each sets one field and moves the
// description on, so that calls can be chained where a property is declared.
TPropInfo TPropInfo::WithRule(String (*rule)(const TComponent&)) && {
  RuleOf = rule;
  return std::move(*this);
}

TPropInfo TPropInfo::WithRefusal(String (*refusal)(const TComponent&)) && {
  RefusalOf = refusal;
  return std::move(*this);
}

TPropInfo TPropInfo::WithChoices(std::vector<TPropValue> (*choices)(const TComponent&)) && {
  ChoicesOf = choices;
  return std::move(*this);
}

TPropInfo TPropInfo::WithEffect(String (*effect)(const TComponent&)) && {
  EffectOf = effect;
  return std::move(*this);
}

TPropInfo TPropInfo::WithFrozen(String (*frozen)(const TComponent&)) && {
  FrozenOf = frozen;
  return std::move(*this);
}

TPropInfo TPropInfo::AsState() && {
  IsState = true;
  return std::move(*this);
}

TPropInfo TPropInfo::WithExtension(TExtension extension) && {
  // Adds to the list, where the other chained calls replace a field; of two extensions with the
  // same key, the earlier one is found.
  Extensions.push_back(extension);
  return std::move(*this);
}

const void* TPropInfo::Extension(std::string_view key) const {
  return FindExtension(Extensions, key);
}

std::vector<TPropValue> TPropInfo::Choices(const TComponent& component) const {
  // A function given by the class takes precedence, even for a Boolean. An empty list means that
  // no choices are offered.
  if (ChoicesOf != nullptr) return ChoicesOf(component);
  if (Kind == TTypeKind::tkBoolean) return {false, true};
  return {};
}

String TPropInfo::Effect(const TComponent& component) const {
  return EffectOf != nullptr ? EffectOf(component) : String();
}

String TPropInfo::Frozen(const TComponent& component) const {
  return FrozenOf != nullptr ? FrozenOf(component) : String();
}

bool TPropInfo::IsDefault(const TPropValue& value) const {
  // Without a declared default, an empty string and an unset method count as default, but an
  // integer or Boolean does not, so even 0 or False is then stored.
  if (Default) return value == *Default;
  if (const auto* s = std::get_if<String>(&value)) return s->empty();
  if (const auto* m = std::get_if<TMethod>(&value)) return !*m;
  return false;
}

bool TPropInfo::IsStoredValue(const TPropValue& value) const {
  return Stored && !IsDefault(value);
}

String TPropInfo::Rule(const TComponent& component) const {
  return RuleOf != nullptr ? RuleOf(component) : KindText(Kind).Rule;
}

TSetResult TPropInfo::Set(TComponent& component, const TPropValue& value) const {
  CheckKind(*this, value);
  Write(component, value);
  TSetResult result;
  // The value is read back after the write, so Kept is what the component holds now, whether or
  // not it took the new value.
  result.Kept = Get(component);
  // The class's own answer outranks the comparison: an empty reason means taken even when Kept
  // differs from the value given. Without such a function, any difference counts as a refusal.
  if (RefusalOf != nullptr) {
    result.Reason = RefusalOf(component);
    result.Taken = result.Reason.empty();
  } else {
    result.Taken = result.Kept == value;
    if (!result.Taken) {
      // A method has no name without its root: the reason names the property alone then. A
      // text is cut, as messages quote it.
      const auto* text = std::get_if<String>(&value);
      String given = Kind == TTypeKind::tkMethod ? String()
                     : text != nullptr           ? " " + FormQuoteShort(*text)
                                                 : " " + Text(value);
      result.Reason = Name + given + " refused: " + Rule(component);
    }
  }
  return result;
}

String TPropInfo::Text(const TPropValue& value, const TDataModule* root) const {
  CheckKind(*this, value);
  return CodecOf(Kind).Format(*this, value, root);
}

TPropValue TPropInfo::Parse(const String& text, const TDataModule* root) const {
  return CodecOf(Kind).Parse(*this, text, root);
}

bool TClassInfo::InheritsFrom(const TClassInfo& other) const {
  // Compares addresses, so a class must be described by one TClassInfo object. A class inherits
  // from itself here.
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent)
    if (c == &other) return true;
  return false;
}

std::vector<const TPropInfo*> GetPropList(const TClassInfo& info) {
  // Parent links lead upwards, so the chain is collected first and walked backwards: the root
  // class's properties come first and those of info last. The pointers lead into the classes' own
  // Properties and hold only while those lists stay unchanged.
  std::vector<const TClassInfo*> chain;
  for (const TClassInfo* c = &info; c != nullptr; c = c->Parent) chain.push_back(c);
  std::vector<const TPropInfo*> props;
  for (auto c = chain.rbegin(); c != chain.rend(); ++c)
    for (const TPropInfo& p : (*c)->Properties) props.push_back(&p);
  return props;
}

const TPropInfo* GetPropInfo(const TClassInfo& info, const String& name) {
  // The name must match in case too. If two classes of the chain use it, the one nearer the root
  // is found.
  for (const TPropInfo* p : GetPropList(info))
    if (p->Name == name) return p;
  return nullptr;
}

const TPropInfo* GetStatePropInfo(const TClassInfo& info) {
  for (const TPropInfo* p : GetPropList(info))
    if (p->IsState && p->Kind == TTypeKind::tkBoolean) return p;
  return nullptr;
}

const void* FindClassExtension(const TClassInfo& info, std::string_view key) {
  // Searches upwards from the class itself, so its own extension hides an ancestor's with the same
  // key. An entry whose data is null does not end the search.
  for (const TClassInfo* c = &info; c != nullptr; c = c->Parent)
    if (const void* data = FindExtension(c->Extensions, key)) return data;
  return nullptr;
}

}  // namespace skylark
