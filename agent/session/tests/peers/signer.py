"""Ed25519 for the grant tests: "key" prints a new private key (hex) and its raw public key
(Base64); "sign PRIVHEX" signs the text read from stdin and prints the Base64 signature."""
import base64
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

if sys.argv[1] == "key":
    k = Ed25519PrivateKey.generate()
    raw = k.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                          serialization.NoEncryption())
    pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    print(raw.hex(), base64.b64encode(pub).decode())
else:
    k = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
    print(base64.b64encode(k.sign(sys.stdin.buffer.read())).decode())
