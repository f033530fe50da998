#!/usr/bin/env python3
"""Keeps one copy of the reference: the man pages. The README and the task
pages under docs/ link to them instead of repeating them.

Checked files (relative to ROOT; the man pages and the fuzz/ and bench/
READMEs are not among them):
    README.md, docs/*.md
against the man pages:
    docs/man/boardctl.1, docs/man/boardsim.1

1. Reference tables. A Markdown table (a row of cells over a |---| row) in a
   checked file fails when it is
   - an options table: a header cell "Option", "Options", "Flag" or "Flags"
     ("Long option" and the like too);
   - an exit-status table: a header cell "Exit status", "Exit code" or
     "Exit", or a header cell "Status" or "Code" whose column holds a whole
     number in most rows (a column of ok/failed words stays allowed);
   - a record-fields table: a header cell "Field", "Fields", "Key" or
     "Member", with "record" or "JSON" in the header, in the heading above
     the table or in the paragraph just before it.
   Header cells are compared without case, backquotes or emphasis. Other
   tables ("Command | What it does", "Mode | Steps", ...) stay allowed.

2. Near-verbatim repeats. Both sides become words: runs of letters and
   digits, lower-cased, so punctuation, markup, font changes and line breaks
   do not hide a copy. The man page is read from its roff source (requests
   dropped, font escapes removed, \\- read as -), which gives the words
   groff renders without needing groff. An 8-word shingle is 8 consecutive
   words of one paragraph. A paragraph (a block of lines, or one list item,
   outside fenced code and tables; headings skipped) fails when at least 4
   of its shingles occur in a man page AND they are at least 25 % of its
   shingles.
   Why these numbers: 4 shingles need 11 shared words at least, so
   a stock phrase ("the serial library's notices go to standard error", 9
   words) never fails a short paragraph. Pages that do not restate the man
   page (fuzz/ and bench/ READMEs, docs/architecture.md) share at most 6 % of
   a paragraph; paragraphs that paraphrase and quote a clause or two of it
   share up to 23 %; copied ones 28 % and more, mostly over 45 %. At 25 % a
   paragraph of a page's own may quote a sentence, and the copies fail.
   FAIL names file:line, the share and the longest run of words the
   paragraph shares with a man page.

3. The measure: for README.md and for docs/*.md together, the words outside
   code blocks and headings (paragraphs and table rows), their shingles and
   how many of them occur in a man page, in percent.

Usage: one_copy_check.py [--report] ROOT
Exit status 0 when clean, 1 with FAIL lines; with --report the same findings
and the measure are printed, and the status is 0 unless a file is missing.
"""
import glob
import os
import re
import sys

CHECKED = ["README.md", "docs/*.md"]
MAN_PAGES = ["docs/man/boardctl.1", "docs/man/boardsim.1"]

SHINGLE = 8
MIN_SHARED = 4
MIN_SHARE = 0.25
# A man page with fewer words than this is no man page (a wrong path, an
# emptied file): nothing could ever match it.
MIN_MAN_WORDS = 50
SHOWN_RUN_WORDS = 24


def words(text):
    return re.findall(r"[^\W_]+", text.lower())


# --- the man pages ----------------------------------------------------------

# roff's named characters, as a Markdown file would write them, so that the
# words come out the same on both sides.
SPECIAL = {"bu": " ", "dq": '"', "aq": "'", "lq": '"', "rq": '"', "oq": "'", "cq": "'",
           "em": "\u2014", "en": "\u2013", "mu": "\u00d7", "co": "\u00a9", "de": "\u00b0",
           ">=": "\u2265", "<=": "\u2264", "->": "\u2192", "<-": "\u2190", "+-": "\u00b1",
           "ti": "~", "ha": "^", "rs": "\\", "at": "@", "sh": "#", "Do": "$"}

ROFF_ESCAPE = re.compile(r"""\\(?:
      f(?:\[[^\]]*\]|\(..|.)          # font change
    | s[-+]?(?:\d+|\(\d\d|\[[^\]]*\]) # size change
    | \*(?:\[[^\]]*\]|\(..|.)         # string
    | \((..)                          # named character \(xx
    | \[([^\]]*)\]                    # named character \[xx]
    | (.)                             # one character
    )""", re.VERBOSE)


def unescape(text):
    def one(match):
        name = match.group(1) or match.group(2)
        if name is not None:
            return SPECIAL.get(name, " ")
        char = match.group(3)
        if char is None:
            return ""
        if char in "&)/,cdu":
            return ""
        if char in " ~0|^t":
            return " "
        if char == "e":
            return "\\"
        return char

    return ROFF_ESCAPE.sub(one, text)


def roff_args(rest):
    """The arguments of a request line: words, or "quoted words" ("" is a quote)."""
    args = []
    for match in re.finditer(r'"((?:[^"]|"")*)"?|((?:\\.|[^\s\\])+)', rest):
        quoted, plain = match.groups()
        args.append(quoted.replace('""', '"') if quoted is not None else plain)
    return args


def man_words(source):
    out = []
    for line in source.splitlines():
        line = re.sub(r'\\".*', "", line)
        if line.startswith((".", "'")):
            name, _, rest = line[1:].strip().partition(" ")
            args = roff_args(rest)
            if name in ("B", "I", "SM", "SB", "SH", "SS"):
                line = " ".join(args)
            elif name in ("BR", "RB", "BI", "IB", "IR", "RI"):
                line = "".join(args)  # alternating fonts run together
            elif name == "IP" and args:
                line = args[0]  # the tag of .IP (a bullet, mostly)
            else:
                continue  # .TH, .PP, .TP, .RS, .EX, .br, .ta: no text
        out.extend(words(unescape(line)))
    return out


# --- the Markdown files -------------------------------------------------------

DELIMITER_ROW = re.compile(r"^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$")
LIST_ITEM = re.compile(r"^\s*(?:[-*+]|\d+[.)])\s+")
HEADING = re.compile(r"^ {0,3}#{1,6}(\s|$)")
FENCE = re.compile(r"^\s*(`{3,}|~{3,})")


def cells(row):
    row = row.strip()
    if row.startswith("|"):
        row = row[1:]
    if row.endswith("|") and not row.endswith("\\|"):
        row = row[:-1]
    return [cell.strip() for cell in re.split(r"(?<!\\)\|", row)]


def inline_text(text):
    """What a reader sees of a line of Markdown: link texts without their
    targets, code spans without their backquotes."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"\[([^\]]*)\]\[[^\]]*\]", r"\1", text)
    text = re.sub(r"<(?:https?|mailto):[^>]*>", " ", text)
    return text


class Table:
    def __init__(self, line, header, context):
        self.line = line
        self.header = header
        self.rows = []
        self.context = context


def markdown_units(text):
    """The paragraphs (line, text), table rows (line, text) and tables of a
    Markdown file."""
    # Comments say nothing to a reader; keep their lines for the numbering.
    text = re.sub(r"<!--.*?-->", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    lines = text.splitlines()
    paragraphs, rows, tables = [], [], []
    current, start = [], 0
    heading, last_paragraph = "", ""
    fence = None
    table = None

    def flush():
        nonlocal current, last_paragraph
        if current:
            last_paragraph = " ".join(current)
            paragraphs.append((start, last_paragraph))
        current = []

    i = 0
    while i < len(lines):
        line, number = lines[i], i + 1
        i += 1
        if fence:
            if re.match(r"^\s*" + re.escape(fence[0]) + "{%d,}\\s*$" % len(fence), line):
                fence = None
            continue
        opening = FENCE.match(line)
        if opening:
            flush()
            table = None
            fence = opening.group(1)
            continue
        if table is not None:
            if "|" in line and line.strip():
                table.rows.append(cells(line))
                rows.append((number, inline_text(" ".join(cells(line)))))
                continue
            table = None
        # A table: a row of cells over a |---| row of as many cells.
        if ("|" in line and i < len(lines) and DELIMITER_ROW.match(lines[i])
                and len(cells(lines[i])) == len(cells(line))):
            flush()
            table = Table(number, cells(line), heading + " " + last_paragraph)
            tables.append(table)
            rows.append((number, inline_text(" ".join(table.header))))
            i += 1  # the |---| row
            continue
        if not line.strip():
            flush()
            continue
        if HEADING.match(line):
            flush()
            heading = line.strip("# \t")
            last_paragraph = ""
            continue
        if LIST_ITEM.match(line):
            flush()
        if not current:
            start = number
        current.append(inline_text(line))
    flush()
    return paragraphs, rows, tables


def plain(cell):
    return re.sub(r"\s+", " ", re.sub(r"[`*_]", "", cell)).strip().lower()


def table_kind(table):
    header = [plain(cell) for cell in table.header]
    for column, cell in enumerate(header):
        if re.fullmatch(r"((long|short) )?(option|flag)s?", cell):
            return "an options table"
        if re.fullmatch(r"exit( status| code)?s?", cell):
            return "an exit-status table"
        if cell in ("status", "code"):
            column_cells = [plain(row[column]) for row in table.rows if column < len(row)]
            numbers = [c for c in column_cells if re.fullmatch(r"\d+", c)]
            if column_cells and 2 * len(numbers) > len(column_cells):
                return "an exit-status table"
        if cell in ("field", "fields", "key", "keys", "member", "members"):
            context = " ".join(words(table.context + " " + " ".join(header)))
            if re.search(r"\b(records?|json|jsonl)\b", context):
                return "a record-fields table"
    return None


# --- shingles -------------------------------------------------------------------

def shingles(seq):
    return [tuple(seq[i:i + SHINGLE]) for i in range(len(seq) - SHINGLE + 1)]


class ManText:
    def __init__(self, pages):
        self.pages = pages  # [(name, words)]
        self.where = {}  # shingle -> [(page index, position)]
        for index, (_, seq) in enumerate(pages):
            for position, shingle in enumerate(shingles(seq)):
                self.where.setdefault(shingle, []).append((index, position))

    def longest_run(self, seq):
        """The longest run of words of seq that stands as it is in a man
        page: (length, start in seq, page name)."""
        best = (0, 0, "")
        for i, shingle in enumerate(shingles(seq)):
            for index, position in self.where.get(shingle, ()):
                page = self.pages[index][1]
                length = SHINGLE
                while (i + length < len(seq) and position + length < len(page)
                       and seq[i + length] == page[position + length]):
                    length += 1
                if length > best[0]:
                    best = (length, i, self.pages[index][0])
        return best


def main(argv):
    report = "--report" in argv
    args = [arg for arg in argv if arg != "--report"]
    if len(args) != 1 or args[0].startswith("-"):
        print("usage: one_copy_check.py [--report] ROOT", file=sys.stderr)
        return 2
    root = args[0]
    problems = []
    missing = False

    def read(path):
        nonlocal missing
        try:
            with open(os.path.join(root, path), encoding="utf-8") as f:
                return f.read()
        except (OSError, UnicodeDecodeError) as error:
            print("FAIL: cannot read %s: %s" % (path, error))
            missing = True
            return None

    pages = []
    for path in MAN_PAGES:
        source = read(path)
        if source is None:
            continue
        seq = man_words(source)
        if len(seq) < MIN_MAN_WORDS:
            print("FAIL: %s renders to %d words, too few for a man page" % (path, len(seq)))
            missing = True
        pages.append((os.path.basename(path), seq))

    checked = []
    for pattern in CHECKED:
        if "*" in pattern:
            found = sorted(os.path.relpath(path, root)
                           for path in glob.glob(os.path.join(root, pattern)))
        else:
            found = [pattern]  # a named file must be there
        checked.extend((pattern, path) for path in found)
    if missing:
        return 1
    man = ManText(pages)

    totals = {}
    for pattern, path in checked:
        text = read(path)
        if text is None:
            continue
        paragraphs, rows, tables = markdown_units(text)
        for table in tables:
            kind = table_kind(table)
            if kind:
                problems.append("%s:%d: %s (%s); the man page holds it, link there" %
                                (path, table.line, kind, " | ".join(table.header)))
        for line, paragraph in paragraphs:
            seq = words(paragraph)
            own = shingles(seq)
            shared = sum(1 for s in own if s in man.where)
            if own and shared >= MIN_SHARED and shared >= MIN_SHARE * len(own):
                length, at, page = man.longest_run(seq)
                run = seq[at:at + min(length, SHOWN_RUN_WORDS)]
                problems.append(
                    '%s:%d: paragraph repeats the man page: %d of %d shingles (%.0f %%); '
                    'longest shared run %d words (%s): "%s%s"' %
                    (path, line, shared, len(own), 100.0 * shared / len(own), length, page,
                     " ".join(run), " ..." if length > SHOWN_RUN_WORDS else ""))
        group = totals.setdefault(pattern, [0, 0, 0])
        for _, unit in paragraphs + rows:
            seq = words(unit)
            own = shingles(seq)
            group[0] += len(seq)
            group[1] += len(own)
            group[2] += sum(1 for s in own if s in man.where)

    prefix = "would fail" if report else "FAIL"
    for problem in problems:
        print("%s: %s" % (prefix, problem))
    for pattern in CHECKED:
        count, total, shared = totals.get(pattern, (0, 0, 0))
        print("measure: %s: %d words, %d shingles, %d shared with the man pages (%.1f %%)" %
              (pattern, count, total, shared, 100.0 * shared / total if total else 0.0))
    if missing:
        return 1
    if report or not problems:
        if not problems:
            print("one copy: no reference table and no repeated paragraph outside the man pages")
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
