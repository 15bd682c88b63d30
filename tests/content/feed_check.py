#!/usr/bin/python3
"""Reads a feed file with feedparser and prints what a feed reader saw, as JSON."""
import json
import sys

import feedparser


def when(parsed):
    return None if parsed is None else "%04d-%02d-%02dT%02d:%02d:%02dZ" % tuple(parsed[:6])


def main():
    with open(sys.argv[1], "rb") as f:
        d = feedparser.parse(f.read())
    feed = d.feed
    out = {
        "bozo": bool(d.bozo),
        "bozo_exception": str(d.get("bozo_exception", "")),
        "version": d.version,
        "feed": {
            "id": feed.get("id"),
            "title": feed.get("title"),
            "updated": when(feed.get("updated_parsed")),
            "links": sorted([l.get("rel"), l.get("href")] for l in feed.get("links", [])),
            "author": feed.get("author"),
        },
        "entries": [],
    }
    for e in d.entries:
        out["entries"].append({
            "id": e.get("id"),
            "title": e.get("title"),
            "link": e.get("link"),
            "published": when(e.get("published_parsed")),
            "updated": when(e.get("updated_parsed")),
            "author": e.get("author"),
            "summary": e.get("summary"),
            "content": [[c.get("type"), c.get("value")] for c in e.get("content", [])],
            "tags": [t.get("term") for t in e.get("tags", [])],
            "guidislink": e.get("guidislink"),
        })
    json.dump(out, sys.stdout)


main()
