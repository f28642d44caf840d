"""The hostile SSH-2 server of hostile_server.py, one module per job:

  wire           the codec, message numbers and shared constants
  transport      socket, packets, ciphers and MACs, key exchange
  connection     a client's connection: the honest server, the report
  server         listeners and the thread per connection
  table          the one table of scenarios, from user name to class
  honest         the base of every scenario: its hooks, honestly answered
  floods         flood-global, flood-channel
  newkeys        stray-newkeys
  confirmations  duplicate-confirm, foreign-confirm, unknown-confirm
  forwards       forward-at-once
  late_forwards  late-forward
  stalls         stall-WHAT-END
  late_channels  late-confirm, late-failure, late-shell
  late           late-sftp-open, late-sftp-subsystem, late-sftp-version
  rsa_only       rsa-sha1-only and the "ssh-rsa-only" listener
  after_kex      silent-after-kex and its listener
"""
