// The grammars that define tables and indexes: CREATE TABLE, ALTER TABLE, CREATE INDEX and DROP
// INDEX, with column types, column constraints, key clauses and the table options. Invariant: every
// number a definition keeps (length, scale, compression, position, page and block sizes, versions)
// is range-checked at its token, so no value is wrapped into a narrower field.
#include <cstring>
#include <limits>

#include "engine/runtime/exprparser.h"
#include "engine/runtime/exprverify.h"
#include "engine/sql/parsing/query.h"
#include "engine/storage/tables/blobfile.h"
#include "engine/storage/tables/indexfile.h"

namespace vaskor {
namespace {

// Turns the text of table and index definitions into TCreateField and TCreateIndex objects held by
// the query. The readers share one parser with one current token: a reader starts on the first
// word of its clause and leaves the token after it for the next reader. The four Parse methods at
// the end drive them, collecting columns in ColumnDefinitions and keys in IndexDefinitions, and
// finish with ReadEndOfStatement. Optional clauses are tested in a fixed order, so one written out
// of order stays unread. Given flags record that an option was written, which its value alone
// can't show.
constexpr int64_t kMaxLength = 512;
constexpr int64_t kMaxWideLength = 256;
constexpr int64_t kMaxScale = 4;
constexpr uint16_t kGuidLength = 38;

// Looks at the current token without consuming it, so a caller can stop in front of a clause word
// and leave it to the reader of that clause.
bool IsAnyKeyword(const TExpressionParser& p, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    if (p.IsKeyword(word)) return true;
  }
  return false;
}

}  // namespace

// ---- Columns

bool TDataQuery::ReadColumnType(TExpToken& column, bool required) {
  TExpressionParser& p = Parser();
  TExpressionVerifier& v = Verifier();
  // The position is taken before ParseDataType moves on, so a bad length or scale is reported at
  // the start of the type and not at the token after it.
  const int32_t line = p.TokenLine();
  const int32_t position = p.TokenColumn();
  // With required false the type may be absent; the method then returns false and
  // ReadColumnNameAndType leaves the type fields of the definition alone.
  if (!p.ParseDataType(&column, 0, !required)) return false;
  // A size argument must be an integer constant within its range, else the type is refused.
  auto argument = [&](int index, int64_t low, int64_t high, const std::string& message) -> int64_t {
    // The constant and integer checks come before the bytes are read, because the copies below
    // rely on an integer value being there.
    const TExpToken* value = column.GetArg(index);
    v.RequireConstant(value);
    v.CheckIntegerOperand(value, false);
    int64_t number = 0;
    // An fdLargeInt constant is read as eight bytes and other integers as four. Both are widened
    // to int64_t so that the range test sees the full number before a caller casts it down.
    if (value->DataType == fdLargeInt) {
      std::memcpy(&number, value->Value(), sizeof number);
    } else {
      int32_t narrow = 0;
      std::memcpy(&narrow, value->Value(), sizeof narrow);
      number = narrow;
    }
    if (number < low || number > high) v.ErrorAtPosition(line, position, message);
    return number;
  };
  const std::string lengthMessage =
      "Length argument must be greater than 0 and less than or equal to " + std::to_string(kMaxLength);
  switch (column.DataType) {
    case fdString:
      // A GUID column takes the fixed size of 38, and no length argument is looked at.
      if (column.SubType == fsGuid) {
        column.SetSize(kGuidLength);
      } else {
        // The limit depends on the subtype: a length of 300 passes for a plain string, under 512,
        // but is refused for a wide one, whose limit is 256.
        const int64_t high = column.SubType == fsWideChar ? kMaxWideLength : kMaxLength;
        column.SetSize(static_cast<int32_t>(argument(1, 1, high, lengthMessage)));
      }
      break;
    case fdBytes:
    case fdVarBytes:
      column.SetSize(static_cast<int32_t>(argument(1, 1, kMaxLength, lengthMessage)));
      break;
    case fdBCD:
      // The scale is the second argument and may be left out, in which case column.Scale keeps the
      // value it had. A scale of 4 passes and 5 is refused.
      if (column.GetArg(2) != nullptr) {
        column.Scale = static_cast<uint8_t>(argument(
            2, 0, kMaxScale,
            "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0"));
      }
      break;
    default:
      break;
  }
  return true;
}

// Reads a name and type, and for REDEFINE an optional new name that may carry a type of its own.
// CREATE and ADD insist on a type; DROP and REDEFINE accept a bare name.
void TDataQuery::ReadColumnNameAndType(TCreateField& field, bool typeRequired, bool newName) {
  TExpressionParser& p = Parser();
  p.MarkItemStart();
  field.Column.reset(p.ParsePrimary(0));
  Verifier().RequireColumn(field.Column.get());
  field.ColumnName = field.Column->ColumnName;
  // typed points at the token whose type counts, or is null when none was written.
  const TExpToken* typed = ReadColumnType(*field.Column, typeRequired) ? field.Column.get() : nullptr;
  // What follows the old name could be a new name or the next clause. The listed words settle it:
  // in REDEFINE a NOT NULL, the word NOT must stay for ReadColumnConstraints and not become the
  // column's new name.
  if (newName && !p.IsTokenType(ltEnd) && !p.IsTokenType(';') && !p.IsTokenType(',') &&
      !IsAnyKeyword(
          p, {"AT",      "DESCRIPTION", "NOT",       "NULLABLE", "DEFAULT", "MIN",     "MINIMUM", "MAX",
              "MAXIMUM", "CHARCASE",    "COMPRESS",  "TEXT",     "STOP",    "SPACE",   "INCLUDE", "INDEX",
              "BLOB",    "LOCALE",      "ENCRYPTED", "USER",     "LAST",    "NOBACKUP"})) {
    field.NewName.reset(p.ParsePrimary(0));
    Verifier().RequireColumn(field.NewName.get());
    field.NewColumnName = field.NewName->ColumnName;
    // A type after the new name replaces one given after the old name; without it the earlier
    // type, if there was one, still counts.
    if (ReadColumnType(*field.NewName, false)) typed = field.NewName.get();
  }
  // With no type written, DataType, SubType, Scale and Size stay untouched, so a REDEFINE that
  // only renames the column sets no type here.
  if (typed != nullptr) {
    field.DataType = typed->DataType;
    field.SubType = typed->SubType;
    field.Scale = typed->Scale;
    // Size is copied just for string and byte types, whose length ReadColumnType has held to 512
    // or less, so the cast to uint16_t loses nothing.
    if (typed->DataType == fdString || typed->DataType == fdBytes || typed->DataType == fdVarBytes) {
      field.Size = static_cast<uint16_t>(typed->Size());
    }
  }
  // Taken before the constraints are read, so the item text covers the names and types alone.
  field.ItemText = p.GetItemText();
}

// Reads the clauses after the type in the order description, nullability, key, default, minimum,
// maximum, case and compression. Each is tested once: in DEFAULT 1 NOT NULL the word NOT is left
// unread, because nullability was already passed.
void TDataQuery::ReadColumnConstraints(TCreateField& field) {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("DESCRIPTION")) {
    p.NextToken();
    if (p.IsTokenType(ltEnd)) p.ErrorExpected("description", false);
    field.Description = p.TokenValue();
    field.DescriptionGiven = true;
    p.NextToken();
  }
  if (p.IsKeyword("NOT")) {
    p.NextToken();
    p.ExpectKeyword("NULL");
    p.NextToken();
    field.Required = true;
    // Required alone can't tell NULLABLE from no clause at all, since both leave it false; this
    // flag does.
    field.NullabilityGiven = true;
  } else if (p.IsKeyword("NULLABLE")) {
    p.NextToken();
    field.Required = false;
    field.NullabilityGiven = true;
  }
  if (p.IsKeyword("PRIMARY") || p.IsKeyword("UNIQUE")) {
    // Saved now because NextToken below moves off the word that decides between the two kinds of
    // key.
    const bool primary = p.IsKeyword("PRIMARY");
    // Called while PRIMARY or UNIQUE is still current, so the definition records the position of
    // that word.
    TCreateIndex& index = AddIndexDefinition();
    p.NextToken();
    if (primary) {
      p.ExpectKeyword("KEY");
      p.NextToken();
    } else {
      // A unique column constraint names its index after the column. The primary key gets neither
      // a name nor the Unique flag here.
      index.IndexName = field.ColumnName;
      index.Unique = true;
    }
    auto column = std::make_unique<TCreateIndexField>(this);
    column->ColumnName = field.ColumnName;
    column->ItemText = field.ColumnName;
    // The column definition and the index column each own their expression, so the index needs a
    // copy; handing over the same pointer would free it twice.
    column->Column.reset(CopyExpression(field.Column.get()));
    index.Columns.push_back(std::move(column));
  }
  // Reads one literal for DEFAULT, MIN or MAX and keeps it as text, without evaluating it or
  // checking it against the column's type. It starts on the clause word and leaves the token after
  // the literal.
  auto value = [&](std::string& text, bool& given, std::string_view what) {
    p.NextToken();
    std::string sign;
    if (p.IsTokenType('-') || p.IsTokenType('+')) {
      sign = p.TokenText();
      p.NextToken();
      // Only a number takes a sign.
      if (!p.IsTokenType(ltInteger) && !p.IsTokenType(ltFloat)) p.ErrorExpected(what, false);
    } else if (!p.IsStringToken() && !p.IsTokenType(ltInteger) && !p.IsTokenType(ltFloat) &&
               !IsAnyKeyword(p, {"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_GUID", "TRUE",
                                 "FALSE"})) {
      p.ErrorExpected(what, false);
    }
    // The sign is a separate token, so it is put back in front: DEFAULT - 5 is stored as -5.
    text = sign + p.TokenValue();
    given = true;
    p.NextToken();
  };
  if (p.IsKeyword("DEFAULT")) value(field.DefaultText, field.DefaultGiven, "default expression");
  if (p.IsKeyword("MIN") || p.IsKeyword("MINIMUM")) {
    value(field.MinimumText, field.MinimumGiven, "minimum expression");
  }
  if (p.IsKeyword("MAX") || p.IsKeyword("MAXIMUM")) {
    value(field.MaximumText, field.MaximumGiven, "maximum expression");
  }
  if (p.IsKeyword("CHARCASE")) {
    p.NextToken();
    // ReadKeywordChoice gives the number paired with the word found, so LOWER stores 1 and
    // NOCHANGE stores 0.
    field.CharCase =
        ReadKeywordChoice({{"UPPER", 2}, {"LOWER", 1}, {"NOCHANGE", 0}}, "UPPER, LOWER, or NOCHANGE");
    field.CharCaseGiven = true;
  }
  if (p.IsKeyword("COMPRESS")) {
    p.NextToken();
    field.Compression = static_cast<uint8_t>(ReadInteger(0, kMaxCompressionLevel));
    field.CompressionGiven = true;
  }
}

// ---- Indexes

TCreateIndex& TDataQuery::AddIndexDefinition() {
  TExpressionParser& p = Parser();
  auto index = std::make_unique<TCreateIndex>(this);
  // The current token marks where the definition starts, so callers add the definition before they
  // read on.
  index->Line = p.TokenLine();
  index->Column = p.TokenColumn();
  IndexDefinitions.push_back(std::move(index));
  // The vector holds pointers to the definitions, so this reference stays valid when later ones
  // are added and the vector grows.
  return *IndexDefinitions.back();
}

// Reads a parenthesised list of columns, each with an optional direction. Key and index
// definitions need at least one column; TEXT INDEX passes emptyAllowed and may have an empty pair
// of parentheses.
void TDataQuery::ReadIndexColumns(TCreateIndex& index, bool emptyAllowed) {
  TExpressionParser& p = Parser();
  p.SkipChar('(');
  if (emptyAllowed && p.SkipIfChar(')')) return;
  do {
    p.MarkItemStart();
    auto column = std::make_unique<TCreateIndexField>(this);
    column->Column.reset(p.ParsePrimary(0));
    // ASC is accepted and consumed but sets nothing, as ascending is what a column has without a
    // direction.
    if (p.IsKeyword("ASC") || p.IsKeyword("ASCENDING")) {
      p.NextToken();
    } else if (p.IsKeyword("DESC") || p.IsKeyword("DESCENDING")) {
      column->Descending = true;
      p.NextToken();
    }
    Verifier().RequireColumn(column->Column.get());
    column->ColumnName = column->Column->ColumnName;
    // Read after the direction word, so the item text includes ASC or DESC where one was written.
    column->ItemText = p.GetItemText();
    index.Columns.push_back(std::move(column));
  } while (p.SkipIfChar(','));
  p.SkipChar(')');
}

// Both parts are optional and independent, but COMPRESS must come before NOKEYSTATS, since each is
// tested once.
void TDataQuery::ReadIndexCompression(TCreateIndex& index) {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("COMPRESS")) {
    p.NextToken();
    index.Compression = ReadKeywordChoice({{"FULL", 3}, {"DUPBYTE", 1}, {"TRAILBYTE", 2}, {"NONE", 0}},
                                          "FULL, DUPBYTE, TRAILBYTE, or NONE");
  }
  if (p.IsKeyword("NOKEYSTATS")) {
    index.NoKeyStats = true;
    p.NextToken();
  }
}

// The name after CONSTRAINT has to be there but is not kept, so a key can't be found by it later.
void TDataQuery::SkipConstraintName() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("CONSTRAINT")) return;
  p.NextToken();
  if (!p.IsNameToken()) p.ErrorExpected("constraint name", false);
  p.NextToken();
}

// A key clause at table level defines a primary key. UNIQUE and NOCASE are qualifiers written
// before PRIMARY KEY, unlike UNIQUE on a column, which makes an index of its own.
void TDataQuery::ReadKeyDefinition(TCreateIndex& index) {
  TExpressionParser& p = Parser();
  SkipConstraintName();
  if (p.IsKeyword("UNIQUE")) {
    index.Unique = true;
    p.NextToken();
  }
  if (p.IsKeyword("NOCASE")) {
    index.NoCase = true;
    p.NextToken();
  }
  p.ExpectKeyword("PRIMARY");
  p.NextToken();
  p.ExpectKeyword("KEY");
  p.NextToken();
  ReadIndexColumns(index, false);
  ReadIndexCompression(index);
}

// ---- Table options

std::string TDataQuery::ReadAdditiveText() {
  // Takes an additive expression, so the text may be put together from several constants. The
  // expression is owned here and freed once its text has been evaluated.
  TOwnedExpression value(Parser().ParseAdditive(0));
  return EvaluateConstantText(*value);
}

// Reads the options that follow the columns and keys, for CREATE inside the closing parenthesis
// and for ALTER after the last change. STOP, SPACE and INCLUDE belong to TEXT INDEX and are looked
// for just after its column list.
void TDataQuery::ReadTableOptions(bool alter) {
  TExpressionParser& p = Parser();
  auto characters = [&](std::bitset<256>& set, bool& given) {
    p.NextToken();
    p.ExpectKeyword("CHARS");
    p.NextToken();
    // The written characters replace the whole set and are not added to what it held.
    set.reset();
    // The cast matters where char is signed: a character above 127 would otherwise become a
    // negative index, far outside the 256 bits.
    for (const char c : ReadAdditiveText()) set.set(static_cast<uint8_t>(c));
    given = true;
  };
  if (p.IsKeyword("TEXT")) {
    p.NextToken();
    p.ExpectKeyword("INDEX");
    p.NextToken();
    // The text index is kept apart from IndexDefinitions, so code that walks the ordinary keys
    // does not meet it there.
    TextIndex = std::make_unique<TCreateIndex>(this);
    ReadIndexColumns(*TextIndex, true);
    if (p.IsKeyword("STOP")) {
      p.NextToken();
      p.ExpectKeyword("WORDS");
      p.NextToken();
      const std::string words = ReadAdditiveText();
      StopWords.clear();
      // Splits the text at single blanks. For 'the a of', the blanks at 3 and 5 give 'the' and
      // 'a', and the search from 6 finds none, so 'of' is stored and the loop ends. Empty text
      // skips the loop and leaves an empty list that still counts as given.
      for (size_t start = 0; !words.empty();) {
        const size_t blank = words.find(' ', start);
        // On the last word blank is npos, and the huge count that results is cut by substr to the
        // end of the text.
        StopWords.push_back(words.substr(start, blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
      }
      StopWordsGiven = true;
    }
    if (p.IsKeyword("SPACE")) characters(SpaceChars, SpaceCharsGiven);
    if (p.IsKeyword("INCLUDE")) characters(IncludeChars, IncludeCharsGiven);
  }
  if (p.IsKeyword("DESCRIPTION")) {
    p.NextToken();
    if (p.IsTokenType(ltEnd)) p.ErrorExpected("description", false);
    Description = p.TokenValue();
    DescriptionGiven = true;
    p.NextToken();
  }
  if (p.IsKeyword("INDEX")) {
    p.NextToken();
    p.ExpectKeyword("PAGE");
    p.NextToken();
    p.ExpectKeyword("SIZE");
    p.NextToken();
    IndexPageSize = static_cast<int32_t>(ReadInteger(kMinIndexPageSize, kMaxIndexPageSize));
    IndexPageSizeGiven = true;
  }
  if (p.IsKeyword("BLOB")) {
    p.NextToken();
    p.ExpectKeyword("BLOCK");
    p.NextToken();
    p.ExpectKeyword("SIZE");
    p.NextToken();
    BlobBlockSize = static_cast<int32_t>(ReadInteger(kMinBlobBlockSize, kMaxBlobBlockSize));
    BlobBlockSizeGiven = true;
  }
  if (p.IsKeyword("LOCALE")) ReadLocale();
  if (p.IsKeyword("ENCRYPTED")) ReadEncryptedWith();
  // Two rounds let MAJOR and MINOR come in either order or alone. A repeated MAJOR keeps the later
  // number.
  for (int versions = 0; versions < 2 && p.IsKeyword("USER"); ++versions) {
    p.NextToken();
    const bool major = p.IsKeyword("MAJOR");
    if (!major && !p.IsKeyword("MINOR")) p.ErrorExpected("MAJOR or MINOR", false);
    p.NextToken();
    p.ExpectKeyword("VERSION");
    p.NextToken();
    const auto version = static_cast<uint16_t>(ReadInteger(0, std::numeric_limits<uint16_t>::max()));
    if (major) {
      UserMajorVersion = version;
      UserMajorVersionGiven = true;
    } else {
      UserMinorVersion = version;
      UserMinorVersionGiven = true;
    }
  }
  if (p.IsKeyword("LAST")) {
    p.NextToken();
    p.ExpectKeyword("AUTOINC");
    p.NextToken();
    LastAutoIncValue = static_cast<int32_t>(ReadInteger(0, std::numeric_limits<int32_t>::max()));
    LastAutoIncGiven = true;
  }
  // NOBACKUP is an option of ALTER TABLE; in CREATE TABLE the word stays unread.
  if (alter && p.IsKeyword("NOBACKUP")) {
    NoBackup = true;
    p.NextToken();
  }
}

// ---- Statements

void TDataQuery::ParseCreateTable() {
  TExpressionParser& p = Parser();
  IfNotExists = ReadIfNotExists();
  TargetTableName = ReadTableName();
  p.SkipChar('(');
  // Columns end at the closing parenthesis or at a word that opens a key or an option, so in (a
  // INTEGER, PRIMARY KEY (a)) the loop stops at PRIMARY after the comma.
  while (!p.IsTokenType(')') && !IsAnyKeyword(p, {"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE", "TEXT",
                                                  "DESCRIPTION", "BLOB", "LOCALE", "ENCRYPTED", "USER"})) {
    auto field = std::make_unique<TCreateField>(this);
    // The reference is taken before the move and stays good, since only the pointer changes hands
    // and the object stays where it is.
    TCreateField& column = *field;
    ColumnDefinitions.push_back(std::move(field));
    ReadColumnNameAndType(column, true, false);
    if (!p.IsTokenType(',')) ReadColumnConstraints(column);
    // Without a comma the column list is over, and what follows must be a key, an option or the
    // closing parenthesis.
    if (!p.SkipIfChar(',')) break;
  }
  if (IsAnyKeyword(p, {"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE"})) ReadKeyDefinition(AddIndexDefinition());
  ReadTableOptions(false);
  p.SkipChar(')');
  ReadEndOfStatement();
}

void TDataQuery::ParseAlterTable() {
  TExpressionParser& p = Parser();
  IfExists = ReadIfExists();
  TargetTableName = ReadTableName();
  // The loop may run zero times, so a statement that changes table options alone is accepted. Each
  // change starts with its own verb, and a comma leads to the next.
  while (IsAnyKeyword(p, {"ADD", "REDEFINE", "DROP"})) {
    const bool add = p.IsKeyword("ADD");
    const bool drop = p.IsKeyword("DROP");
    p.NextToken();
    if (!drop && IsAnyKeyword(p, {"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE"})) {
      TCreateIndex& index = AddIndexDefinition();
      (add ? index.Add : index.Redefine) = true;
      ReadKeyDefinition(index);
    } else if (drop && IsAnyKeyword(p, {"CONSTRAINT", "PRIMARY"})) {
      TCreateIndex& index = AddIndexDefinition();
      index.Drop = true;
      SkipConstraintName();
      p.ExpectKeyword("PRIMARY");
      p.NextToken();
      p.ExpectKeyword("KEY");
      p.NextToken();
    } else {
      // The word COLUMN is optional and changes nothing.
      if (p.IsKeyword("COLUMN")) p.NextToken();
      auto created = std::make_unique<TCreateField>(this);
      TCreateField& field = *created;
      ColumnDefinitions.push_back(std::move(created));
      if (add) {
        field.Add = true;
        field.IfNotExists = ReadIfNotExists();
        ReadColumnNameAndType(field, true, false);
      } else if (drop) {
        field.Drop = true;
        field.IfExists = ReadIfExists();
        ReadColumnNameAndType(field, false, false);
      } else {
        field.Redefine = true;
        field.IfExists = ReadIfExists();
        ReadColumnNameAndType(field, false, true);
      }
      if (!drop && !p.IsTokenType(',')) {
        // The position counts from 1, so 0 is refused, and AT must come before the constraints.
        if (p.IsKeyword("AT")) {
          p.NextToken();
          field.Position = static_cast<uint16_t>(ReadInteger(1, std::numeric_limits<uint16_t>::max()));
        }
        ReadColumnConstraints(field);
      }
    }
    if (!p.SkipIfChar(',')) break;
  }
  ReadTableOptions(true);
  ReadEndOfStatement();
}

void TDataQuery::ParseCreateIndex() {
  TExpressionParser& p = Parser();
  // Added first, so the recorded position is that of the first word after CREATE, or after INDEX
  // when no modifier is written.
  TCreateIndex& index = AddIndexDefinition();
  if (p.IsKeyword("UNIQUE")) {
    IndexUnique = true;
    p.NextToken();
  }
  if (p.IsKeyword("NOCASE")) {
    IndexNoCase = true;
    p.NextToken();
  }
  index.Unique = IndexUnique;
  index.NoCase = IndexNoCase;
  // After UNIQUE or NOCASE the word INDEX is still to come and is consumed here. With neither,
  // parsing goes straight on to IF NOT EXISTS or the index name.
  if (IndexUnique || IndexNoCase) {
    p.ExpectKeyword("INDEX");
    p.NextToken();
  }
  IfNotExists = ReadIfNotExists();
  if (!p.IsNameToken()) p.ErrorExpected("index name", false);
  // The name is stored on the query and on the definition, as the two flags above are, so both
  // hold the same values.
  IndexName = index.IndexName = p.TokenValue();
  p.NextToken();
  p.ExpectKeyword("ON");
  p.NextToken();
  TargetTableName = ReadTableName();
  ReadIndexColumns(index, false);
  ReadIndexCompression(index);
  ReadEndOfStatement();
}

void TDataQuery::ParseDropIndex() {
  TExpressionParser& p = Parser();
  IfExists = ReadIfExists();
  TargetTableName = ReadTableName();
  // The index is written as table.index. The second part is optional, and without it IndexName
  // keeps the value it had.
  if (p.SkipIfChar('.')) {
    if (!p.IsNameToken()) p.ErrorExpected("index name", false);
    IndexName = p.TokenValue();
    p.NextToken();
  }
  ReadEndOfStatement();
}

}  // namespace vaskor
