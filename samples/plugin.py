#!/usr/bin/env python3
"""A plugin script: the demo endorses its publisher and signs it."""

print("hello from a signed plugin")
