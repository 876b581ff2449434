@echo off
rem A tiny script the demo signs and verifies.
echo Hello from a signed script
