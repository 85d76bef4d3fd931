"""glintbox-scan's man page, made from its option parser and the sections of
--help, so that the two cannot disagree. The build runs

    python3 -m glintbox.scan.manpage VERSION glintbox-scan.1
"""
import argparse
import sys
from typing import List

from .helptext import DESCRIPTION, SECTIONS, SUMMARY, list_items, paragraphs
from .messages import PROGRAM
from .options import parser


def roff(text: str) -> str:
    """Plain text as roff: backslashes and hyphens escaped, and no line that
    roff would take for a request."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\n".join("\\&" + line if line.startswith((".", "'")) else line
                     for line in text.split("\n"))


def _option_heading(action: argparse.Action) -> str:
    names = ", ".join(roff(name) for name in action.option_strings)
    if action.nargs == 0:
        return ".B {}".format(names)
    return '.BI "{} " {}'.format(names, roff(str(action.metavar)))


def _help(action: argparse.Action) -> str:
    text = (action.help or "") % {"default": action.default}
    return roff(text[0].upper() + text[1:] + ".")


def page(version: str) -> str:
    """The whole page, for glintbox version."""
    command_line = parser()
    options = [a for a in command_line._actions if a.option_strings]
    positionals = [a for a in command_line._actions if not a.option_strings]
    out: List[str] = [
        '.TH GLINTBOX\\-SCAN 1 "" "glintbox {}" "User Commands"'.format(version), ".nh", ".ad l",
        ".SH NAME", "{} \\- {}".format(roff(PROGRAM), SUMMARY),
        ".SH SYNOPSIS", ".B {}".format(roff(PROGRAM))]
    for action in options:
        if action.dest == "help":
            continue
        if action.nargs == 0:
            out.append(".RB [ {} ]".format(roff(action.option_strings[0])))
        else:
            out += [".RB [ {}".format(roff(action.option_strings[0])),
                    ".IR {} ]".format(roff(str(action.metavar)))]
    for action in positionals:
        out += [".I {}".format(roff(str(action.metavar))), "\\&..."]
    out += [".SH DESCRIPTION", roff(DESCRIPTION), ".SH OPTIONS"]
    for action in positionals + options:
        heading = (".I " + roff(str(action.metavar))) if not action.option_strings \
            else _option_heading(action)
        out += [".TP", heading, _help(action)]
    for title, text in SECTIONS:
        out.append(".SH " + title.upper())
        for lines in paragraphs(text):
            if lines[0].startswith("    "):
                out += [".PP", ".nf", roff("\n".join(line[4:] for line in lines)), ".fi"]
            elif lines[0].startswith("- "):
                for item in list_items(lines):
                    out += [".IP \\(bu 2", roff(item)]
            else:
                out += [".PP", roff(" ".join(lines))]
    out += [".SH SEE ALSO", ".BR glintbox (1)", ""]
    return "\n".join(out)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: python3 -m glintbox.scan.manpage VERSION OUT")
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        out.write(page(sys.argv[1]))
