"""A websockify auth plugin for the tests: the upgrade needs "Authorization: Bearer <token>",
the token being the text of the file named by --auth-source; anything else is answered 401."""
import hmac

from websockify.auth_plugins import AuthenticationError


class BearerToken:
    def __init__(self, src=None):
        with open(src) as f:
            self.token = f.read().strip()

    def authenticate(self, headers, target_host, target_port):
        given = headers.get("Authorization") or ""
        if not hmac.compare_digest(given.encode(), ("Bearer " + self.token).encode()):
            raise AuthenticationError(response_code=401, response_msg="Unauthorized")
