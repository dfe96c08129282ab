"""Helpers of the command line: the console display kit."""
