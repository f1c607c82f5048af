#!/usr/bin/python3
"""Lays out a tool repository as the repository server publishes it.

Below ROOT + the repository path it writes one folder per branch (master/, develop/,
pull-requests/<n>/), each with the tool executables, desktop_icons/<tool>.ico and
desc/description.json, and at the repository root the metadata.json that the server-side job
keeps. ROOT is then served as the document root of a web server.

The layout comes from a JSON plan (--plan FILE, "-" for standard input) or, for the demo, from
--tool NAME=EXECUTABLE options (every tool on every branch, plus --pull-request entries).

Plan members (all optional except the branch lists you want):
  repository_path     path below ROOT, with leading and trailing "/"
  executables         {tool: file}; tools not named here get default_executable
  default_executable  file
  icons               {tool: .ico file}; other tools get a drawn icon
  without_icon        [tool, ...]: no icon is published for these
  descriptions        {tool: {"description", "name", "device_visible", "on_master"}}
  mtime, mtimes       seconds since the epoch for all executables / per tool
  master              {"tools": [...], "without_artifacts": [...]}
  develop             {"tools": [...], "has_artifacts": true}
  pull_requests       [{"number", "title", "update_at", "tools", "has_artifacts"}]

With --signing-key FILE (a minisign secret key without a password, made with `minisign -G -W`)
every executable laid out in a branch folder is signed where it is published: the branch folder
gets signatures/<tool>.minisig, made by `minisign -S -s FILE -m <branch folder>/<tool> -x
<branch folder>/signatures/<tool>.minisig`, so its trusted comment is minisign's default and names
the tool ("file:<tool>"). The signatures are listed in metadata.json among the branch's files, like
the icons. Without the option no signature is written and the layout is as before. Either way
"signatures", like "desktop_icons" and "desc", is a branch folder and is refused as a tool name.

Prints the repository directory (ROOT + repository path) on standard output.
"""

import argparse
import functools
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys

DEFAULT_REPOSITORY_PATH = "/repository/brelmor-dne-dev-tools/Design & Engineering/dev-tools/"
DEFAULT_PULL_REQUESTS = [
    (12, "Fix the scanner", "2024-03-05T14:07:09Z"),
    (42, "Add the sample window", "2024-04-11T08:30:00Z"),
]
BRANCH_FOLDERS = ("master", "develop", "pull-requests")
# Folders inside every branch folder: the launcher reads none of them as a tool.
NON_TOOL_FOLDERS = ("desktop_icons", "desc", "signatures")
# Below ROOT: the SHA-1 of every executable by request path, as an nginx map that the servers turn
# into the ETag header, the way the hosted raw repository tags its files.
SHA1_ETAG_MAP = ".sha1-etags.map"


class PlanError(Exception):
    pass


def check_tool_name(name):
    # Tool names become file names below the branch folder; a name that could leave it, or that
    # collides with the folders every branch holds, is refused.
    if not isinstance(name, str) or not name or name in (".", "..") or "/" in name or "\0" in name:
        raise PlanError(f"unusable tool name: {name!r}")
    if name in NON_TOOL_FOLDERS:
        raise PlanError(f"tool name is a branch folder: {name!r}")
    return name


@functools.lru_cache(maxsize=None)
def ico_bytes(seed, sizes=(64, 32)):
    """An ICO with 32-bit BMP images: a rounded square in a colour taken from `seed`, with a ring."""
    digest = hashlib.sha256(seed.encode()).digest()
    base = (digest[0] // 2 + 64, digest[1] // 2 + 64, digest[2] // 2 + 64)  # r, g, b: mid tones
    images = []
    for size in sizes:
        rows = []
        radius = size * 0.18
        centre = (size - 1) / 2
        for y in range(size - 1, -1, -1):  # BMP rows run bottom-up
            row = bytearray()
            for x in range(size):
                dx = max(abs(x - centre) - (centre - radius), 0)
                dy = max(abs(y - centre) - (centre - radius), 0)
                inside = dx * dx + dy * dy <= radius * radius
                ring = abs(((x - centre) ** 2 + (y - centre) ** 2) ** 0.5 - size * 0.28) < size * 0.06
                if not inside:
                    row += b"\0\0\0\0"
                elif ring:
                    row += bytes((255, 255, 255, 255))
                else:
                    row += bytes((base[2], base[1], base[0], 255))
            rows.append(bytes(row))
        mask_row = b"\0" * (((size + 31) // 32) * 4)
        pixels = b"".join(rows)
        header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels), 0, 0, 0, 0)
        images.append((size, header + pixels + mask_row * size))
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    return bytes(out)


def default_description(tool, branch):
    display = tool.replace("_", " ").replace("-", " ").strip().capitalize()
    return {
        "description": f"{display} ({branch})",
        "name": display,
        "device_visible": ["all"],
        "on_master": True,
    }


def component_prefix(repository_path):
    """The repository paths that metadata.json lists are relative to the raw repository itself:
    "/repository/<name>/Design & Engineering/dev-tools/" gives "Design & Engineering/dev-tools/"."""
    parts = [p for p in repository_path.split("/") if p]
    if len(parts) >= 2 and parts[0] == "repository":
        parts = parts[2:]
    return "".join(p + "/" for p in parts)


def sign(signing_key, executable, signature):
    # The file is signed at its published path: minisign's default trusted comment names the signed
    # file's base name, and the launcher accepts a signature only when that name is the tool's.
    # No terminal input: a key with a password would otherwise wait for one.
    result = subprocess.run(["minisign", "-S", "-s", signing_key, "-m", executable, "-x", signature],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    if result.returncode != 0:
        raise PlanError(f"minisign could not sign {executable}: {result.stderr.strip()}")


def write_branch(repo_dir, branch_path, tools, plan, prefix, etags, repository_path, signing_key=None):
    """Writes one branch folder; returns its repository paths (sorted). Notes the SHA-1 of each
    executable in `etags` by its request path. With `signing_key`, signs each executable into
    signatures/<tool>.minisig."""
    folder = os.path.join(repo_dir, branch_path)
    os.makedirs(os.path.join(folder, "desktop_icons"), exist_ok=True)
    os.makedirs(os.path.join(folder, "desc"), exist_ok=True)
    executables = plan.get("executables", {})
    icons = plan.get("icons", {})
    without_icon = set(plan.get("without_icon", []))
    mtimes = plan.get("mtimes", {})
    descriptions = {}
    files = []
    for tool in tools:
        check_tool_name(tool)
        source = executables.get(tool, plan.get("default_executable"))
        if not source or not os.path.isfile(source):
            raise PlanError(f"no executable for {tool!r}: {source!r}")
        target = os.path.join(folder, tool)
        shutil.copyfile(source, target)
        os.chmod(target, 0o755)
        with open(target, "rb") as f:
            etags[f"{repository_path}{branch_path}/{tool}"] = hashlib.file_digest(f, "sha1").hexdigest()
        mtime = mtimes.get(tool, plan.get("mtime"))
        if mtime is not None:
            os.utime(target, (mtime, mtime))
        files.append(f"{prefix}{branch_path}/{tool}")
        if signing_key:
            os.makedirs(os.path.join(folder, "signatures"), exist_ok=True)
            sign(signing_key, target, os.path.join(folder, "signatures", tool + ".minisig"))
            files.append(f"{prefix}{branch_path}/signatures/{tool}.minisig")
        if tool not in without_icon:
            icon_target = os.path.join(folder, "desktop_icons", tool + ".ico")
            if tool in icons:
                shutil.copyfile(icons[tool], icon_target)
            else:
                with open(icon_target, "wb") as f:
                    f.write(ico_bytes(tool))
            files.append(f"{prefix}{branch_path}/desktop_icons/{tool}.ico")
        descriptions[tool] = plan.get("descriptions", {}).get(tool, default_description(tool, branch_path))
    with open(os.path.join(folder, "desc", "description.json"), "w", encoding="utf-8") as f:
        json.dump(descriptions, f, indent=4, ensure_ascii=False)
        f.write("\n")
    files.append(f"{prefix}{branch_path}/desc/description.json")
    return sorted(files)


def lay_out(root, plan, signing_key=None):
    repository_path = plan.get("repository_path", DEFAULT_REPOSITORY_PATH)
    if not repository_path.startswith("/") or not repository_path.endswith("/") or "/../" in repository_path:
        raise PlanError(f"repository path must begin and end with '/': {repository_path!r}")
    repo_dir = os.path.join(os.path.abspath(root), repository_path.strip("/"))
    os.makedirs(repo_dir, exist_ok=True)
    for folder in BRANCH_FOLDERS:  # a fresh layout: no tool of an earlier run stays published
        shutil.rmtree(os.path.join(repo_dir, folder), ignore_errors=True)
    prefix = component_prefix(repository_path)

    metadata = {"master": {}, "develop": {"has_artifacts": False, "list_of_files": []}, "pull_requests": []}
    etags = {}

    master = plan.get("master", {})
    master_tools = master.get("tools", [])
    master_files = write_branch(repo_dir, "master", master_tools, plan, prefix, etags, repository_path,
                                signing_key)
    without_artifacts = set(master.get("without_artifacts", []))
    for tool in master_tools:
        metadata["master"][tool] = {
            "has_artifacts": tool not in without_artifacts,
            "list_of_files": [p for p in master_files if p.endswith(f"master/{tool}")],
        }

    develop = plan.get("develop", {})
    develop_files = write_branch(repo_dir, "develop", develop.get("tools", []), plan, prefix, etags,
                                 repository_path, signing_key)
    metadata["develop"] = {
        "has_artifacts": bool(develop.get("has_artifacts", bool(develop.get("tools")))),
        "list_of_files": develop_files,
    }

    for pr in plan.get("pull_requests", []):
        number = pr["number"]
        if not isinstance(number, int) or isinstance(number, bool) or number < 0:
            raise PlanError(f"pull request number must be a whole number: {number!r}")
        tools = pr.get("tools", [])
        files = write_branch(repo_dir, f"pull-requests/{number}", tools, plan, prefix, etags, repository_path,
                             signing_key)
        metadata["pull_requests"].append({
            "number": number,
            "title": pr.get("title", f"Pull request {number}"),
            "update_at": pr.get("update_at", "2024-01-01T00:00:00Z"),
            "has_artifacts": bool(pr.get("has_artifacts", bool(tools))),
            "list_of_files": files,
        })

    write_etag_map(os.path.join(os.path.abspath(root), SHA1_ETAG_MAP), etags)

    # Written last and atomically: a server that serves the tree meanwhile never shows a document
    # naming files that are not there yet.
    metadata_path = os.path.join(repo_dir, "metadata.json")
    with open(metadata_path + ".new", "w", encoding="utf-8") as f:
        json.dump(metadata, f, indent=4, ensure_ascii=False)
        f.write("\n")
    os.replace(metadata_path + ".new", metadata_path)
    return repo_dir


def write_etag_map(path, etags):
    lines = []
    for uri, sha1 in sorted(etags.items()):
        # nginx reads "$" as a variable and quotes and backslashes as quoting.
        if any(c in uri for c in '$"\'\\\n\r;{}'):
            raise PlanError(f"request path cannot be used in an nginx map: {uri!r}")
        # The hosted repository's form of the tag: "{SHA1{<40 hex digits>}}".
        lines.append(f'"{uri}" \'"{{SHA1{{{sha1}}}}}"\';\n')
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.writelines(lines)
    os.replace(path + ".new", path)


def plan_from_arguments(args):
    executables = {}
    for item in args.tool:
        name, sep, path = item.partition("=")
        if not sep:
            raise PlanError(f"--tool wants NAME=EXECUTABLE: {item!r}")
        executables[check_tool_name(name)] = os.path.abspath(path)
    if not executables:
        raise PlanError("no tools: give --plan or at least one --tool NAME=EXECUTABLE")
    pull_requests = []
    for item in args.pull_request or [f"{n}:{t}:{u}" for n, t, u in DEFAULT_PULL_REQUESTS]:
        match = re.fullmatch(r"(\d+)(?::(.*?))?(?::(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ))?", item)
        if not match:
            raise PlanError(f"--pull-request wants NUMBER[:TITLE[:UPDATE_AT]]: {item!r}")
        number, title, update_at = match.groups()
        pull_requests.append({
            "number": int(number),
            "title": title or f"Pull request {number}",
            "update_at": update_at or "2024-01-01T00:00:00Z",
            "tools": list(executables),
        })
    icons = dict(item.partition("=")[::2] for item in args.icon)
    return {
        "repository_path": args.repository_path,
        "executables": executables,
        "icons": icons,
        "master": {"tools": list(executables)},
        "develop": {"tools": list(executables)},
        "pull_requests": pull_requests,
    }


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("root", help="document root of the repository server")
    parser.add_argument("--plan", help="JSON plan file, '-' for standard input")
    parser.add_argument("--repository-path", default=DEFAULT_REPOSITORY_PATH)
    parser.add_argument("--tool", action="append", default=[], metavar="NAME=EXECUTABLE")
    parser.add_argument("--icon", action="append", default=[], metavar="NAME=ICO_FILE")
    parser.add_argument("--pull-request", action="append", metavar="NUMBER:TITLE:UPDATE_AT",
                        help="e.g. 42:Fix the scanner:2024-03-05T14:07:09Z")
    parser.add_argument("--signing-key", metavar="FILE",
                        help="minisign secret key without a password (minisign -G -W): writes "
                             "signatures/<tool>.minisig beside every executable")
    args = parser.parse_args(argv)
    try:
        signing_key = None
        if args.signing_key:
            if not os.path.isfile(args.signing_key):
                raise PlanError(f"no signing key: {args.signing_key}")
            if not shutil.which("minisign"):
                raise PlanError("--signing-key needs minisign; run scripts/setup")
            signing_key = os.path.abspath(args.signing_key)
        if args.plan:
            if args.plan == "-":
                plan = json.load(sys.stdin)
            else:
                with open(args.plan, encoding="utf-8") as f:
                    plan = json.load(f)
            plan.setdefault("repository_path", args.repository_path)
        else:
            plan = plan_from_arguments(args)
        print(lay_out(args.root, plan, signing_key))
    except (PlanError, OSError, ValueError, KeyError) as error:
        print(f"layout_repository: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
