#!/usr/bin/env python3
"""Builds ru-networks.json, the snapshot of IP networks registered to Russia.

Source: the npm package @ip-location-db/geo-whois-asn-country (daily CSV of
address ranges by country, merged from geofeeds, RIR whois and RIR ASN data).
The package version is pinned below so that a run is reproducible; raise it
deliberately when refreshing the data.

Steps:
  1. ask the registry (npm view) for the pinned version's dist.integrity and
     publish time;
  2. fetch the tarball with `npm pack` into a scratch folder (or take one given
     with --tarball) and check it against dist.integrity;
  3. read the text CSV files for IPv4 and IPv6 (start,end,country; addresses
     written as text, ranges inclusive), keep country RU;
  4. merge overlapping and adjacent ranges, cut them into the fewest CIDR
     networks, sort IPv4 before IPv6 and numerically inside each family;
  5. write one JSON document with source, retrieved, data_time, source_sha256
     and cidrs.

Only the Python standard library and the npm client are used. The scratch
folder holding the tarball is removed on exit.
"""

from __future__ import annotations

import argparse
import base64
import csv
import datetime as dt
import hashlib
import io
import ipaddress
import json
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile

PACKAGE = "@ip-location-db/geo-whois-asn-country"
PINNED_VERSION = "2.3.2026061719"
COUNTRY = "RU"
CSV_FILES = (
    # (family, member name inside the tarball)
    (4, "package/geo-whois-asn-country-ipv4.csv"),
    (6, "package/geo-whois-asn-country-ipv6.csv"),
)
# The routing core refuses a policy with more Russian networks than this.
MAX_NETWORKS = 40000

DEFAULT_OUTPUT = (pathlib.Path(__file__).resolve().parents[2]
                  / "kits/routing/resources/ZavoMacCore_RoutingKit.bundle/ru-networks.json")


class GenerateError(Exception):
    pass


def npm_json(args: list[str]) -> object:
    result = subprocess.run(["npm", *args, "--json"], check=False,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise GenerateError(f"npm {' '.join(args)} failed:\n{result.stderr.strip()}")
    try:
        return json.loads(result.stdout)
    except json.JSONDecodeError as error:
        raise GenerateError(f"npm {' '.join(args)} printed no JSON: {error}") from error


def registry_metadata(package_ref: str, version: str) -> tuple[str, str]:
    """Returns (dist.integrity, publish time) of the version from the registry."""
    info = npm_json(["view", package_ref, "dist", "time"])
    if not isinstance(info, dict):
        raise GenerateError("unexpected npm view output")
    integrity = info.get("dist", {}).get("integrity")
    published = info.get("time", {}).get(version)
    if not integrity or not published:
        raise GenerateError(f"registry has no integrity or publish time for {package_ref}")
    return integrity, published


def verify_integrity(data: bytes, integrity: str) -> None:
    # Subresource-integrity form: "<algorithm>-<base64 digest>", possibly several.
    for entry in integrity.split():
        algorithm, _, expected = entry.partition("-")
        if algorithm not in ("sha512", "sha384", "sha256"):
            continue
        actual = base64.b64encode(hashlib.new(algorithm, data).digest()).decode()
        if actual != expected:
            raise GenerateError(f"tarball {algorithm} {actual} does not match registry {expected}")
        return
    raise GenerateError(f"no usable digest in integrity {integrity!r}")


def fetch_tarball(package_ref: str, scratch: pathlib.Path) -> pathlib.Path:
    packed = npm_json(["pack", package_ref, "--pack-destination", str(scratch)])
    if not isinstance(packed, list) or len(packed) != 1 or "filename" not in packed[0]:
        raise GenerateError("unexpected npm pack output")
    return scratch / packed[0]["filename"]


def read_member(archive: tarfile.TarFile, name: str) -> bytes:
    try:
        member = archive.getmember(name)
    except KeyError as error:
        raise GenerateError(f"{name} is missing from the tarball") from error
    handle = archive.extractfile(member)
    if handle is None:
        raise GenerateError(f"{name} is not a regular file")
    return handle.read()


def country_ranges(data: bytes, family: int, name: str) -> list[tuple[int, int]]:
    """Inclusive (start, end) integer ranges of COUNTRY from one text CSV."""
    ranges = []
    reader = csv.reader(io.StringIO(data.decode("ascii")))
    for line, row in enumerate(reader, start=1):
        if not row:
            continue
        if len(row) != 3:
            raise GenerateError(f"{name}:{line}: expected 3 columns, got {len(row)}")
        start_text, end_text, country = (cell.strip() for cell in row)
        if country != COUNTRY:
            continue
        try:
            start = ipaddress.ip_address(start_text)
            end = ipaddress.ip_address(end_text)
        except ValueError as error:
            raise GenerateError(f"{name}:{line}: {error}") from error
        if start.version != family or end.version != family or int(start) > int(end):
            raise GenerateError(f"{name}:{line}: bad range {start_text},{end_text}")
        ranges.append((int(start), int(end)))
    return ranges


def merge(ranges: list[tuple[int, int]]) -> list[tuple[int, int]]:
    merged: list[list[int]] = []
    for start, end in sorted(ranges):
        if merged and start <= merged[-1][1] + 1:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    return [(start, end) for start, end in merged]


def networks(ranges: list[tuple[int, int]], family: int) -> list[ipaddress._BaseNetwork]:
    address = ipaddress.IPv4Address if family == 4 else ipaddress.IPv6Address
    result = []
    for start, end in merge(ranges):
        result.extend(ipaddress.summarize_address_range(address(start), address(end)))
    # Merged ranges never touch, so collapsing is only a safety net.
    return sorted(ipaddress.collapse_addresses(result))


def render(document: dict[str, object], cidrs: list[str]) -> str:
    # Compact JSON, but one network per line so that refreshes diff readably.
    head = json.dumps(document, ensure_ascii=False, separators=(",", ":"))[:-1]
    body = ",\n".join(json.dumps(cidr) for cidr in cidrs)
    return f'{head},"cidrs":[\n{body}\n]}}\n'


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", default=PINNED_VERSION,
                        help=f"package version (default: the pinned {PINNED_VERSION})")
    parser.add_argument("--retrieved", default=dt.datetime.now(dt.timezone.utc).date().isoformat(),
                        help="value of the retrieved field, e.g. 2026-12-15 (default: today, UTC)")
    parser.add_argument("--tarball", type=pathlib.Path,
                        help="use an already downloaded tarball instead of npm pack "
                             "(still checked against the registry's integrity)")
    parser.add_argument("--output", type=pathlib.Path, default=DEFAULT_OUTPUT,
                        help="output file (default: the routing kit's resource folder)")
    args = parser.parse_args()

    package_ref = f"{PACKAGE}@{args.version}"
    integrity, published = registry_metadata(package_ref, args.version)
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="ru-networks-"))
    try:
        tarball = args.tarball or fetch_tarball(package_ref, scratch)
        data = tarball.read_bytes()
        verify_integrity(data, integrity)

        digests = []
        cidrs: list[str] = []
        counts = {}
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as archive:
            for family, member in CSV_FILES:
                content = read_member(archive, member)
                digests.append(f"{member.removeprefix('package/')}:{hashlib.sha256(content).hexdigest()}")
                found = networks(country_ranges(content, family, member), family)
                counts[family] = len(found)
                cidrs.extend(str(network) for network in found)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    if not cidrs:
        raise GenerateError(f"no {COUNTRY} networks found")
    if len(cidrs) > MAX_NETWORKS:
        raise GenerateError(f"{len(cidrs)} networks exceed the limit of {MAX_NETWORKS}")

    document = {
        "source": package_ref,
        "retrieved": args.retrieved,
        "data_time": published,
        "source_sha256": " ".join(digests),
    }
    args.output.write_text(render(document, cidrs), encoding="utf-8")
    print(f"{args.output}: {counts[4]} IPv4 + {counts[6]} IPv6 = {len(cidrs)} networks "
          f"from {package_ref} (published {published})")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except GenerateError as failure:
        print(f"generate.py: {failure}", file=sys.stderr)
        sys.exit(1)
