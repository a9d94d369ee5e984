#pragma once

#include <QByteArray>
#include <QString>

// Bounds on a property list before anything is built from it. A binary list can reference one
// array from many places and nest without end; libplist expands every reference into a node of its
// own and converts recursively, so a few hundred bytes could ask for gigabytes or overflow the stack.
// An XML list nested tens of thousands deep makes the DOM slow (quadratic) and its recursion deep.
struct PlistLimits {
    int maxDepth = 128;                // the top object is at depth 1, what it holds at 2, ...
    qint64 maxNodes = 100000;          // objects of the tree once every reference is expanded
    qint64 maxPayloadBytes = 16 << 20; // string and data bytes of that tree
};

// Walks a binary property list ("bplist00") the way a converter would expand it, without building
// it: the trailer, the offset table, every object's bounds and every reference are checked, and the
// walk stops at the first limit crossed (so a cycle ends it too). Iterative; memory stays within a
// frame per level. false with *why (when given) for a list that is damaged or too large.
bool CheckBinaryPlist(const QByteArray &data, QString *why = nullptr, const PlistLimits &limits = {});

// The deepest element nesting an XML property list may have: the root element <plist> and below it
// one element per level of the binary form (the same list in either form passes or fails alike).
int MaxXmlPlistDepth(const PlistLimits &limits = {});

// Reads the XML text once as a stream (no document is built) and tells whether its elements nest
// deeper than maxDepth. true when they do, with *line and *column (when given) where the element that
// crosses the limit starts. A text that is not well-formed only up to the depth is no concern here.
bool XmlNestsDeeperThan(const QString &text, int maxDepth, qint64 *line = nullptr, qint64 *column = nullptr);
