"""The account side of the sandbox service: sign-in, registration, sign-out,
account deletion, password change, the account's devices, the settings
page's update check and log upload, and the sync's user part.

Accounts live in State.users (account name -> record with "password").
A signed-in client carries its user session in the header X-USER-SID; the
device in X-DID. Nothing here is reached when a test scripted the path.
"""

import hashlib
import secrets
import time

# Result codes the client's table knows (its texts say what they mean).
CODE_BAD_LOGIN = 60002        # wrong account or password
CODE_EXISTS = 70002           # account already registered
CODE_NOT_SIGNED_IN = 11002    # deregistration failed
CODE_PASS_FAILED = 13002      # password change failed
CODE_DEVICE_FAILED = 11001    # device removal failed

DEMO_ACCOUNT = "demo@brimo.test"
DEMO_WEBSITE = "https://brimo.example.test"


def _did_for(deviceid):
    # A stable small number per device, as the service numbers its devices.
    return int(hashlib.sha256(deviceid.encode()).hexdigest()[:6], 16) % 900000 + 100000


def demo_users():
    """The demo account: a member with two other devices signed in."""
    return {
        DEMO_ACCOUNT: {
            "password": "demo-password",
            "id": 1001, "iid": "BR7Q2K", "vip": 1, "vip_lv": 1, "vip_exp": 4102444800,
            "grade": 2, "expdate": 4102444800, "timeLeft": 999999,
            "group": {"code": "gold", "name": "Gold", "billing_mode": 1},
            "is_metered": False, "devicenum": 4,
            "traffic_quota": {"active_count": 1, "active_remaining_bytes": 53687091200,
                              "active_remaining_gb": 50.0, "active_total_gb": 100.0,
                              "used_gb": 50.0, "total_gb": 100.0, "remaining_gb": 50.0},
            "devices": [
                {"deviceid": "demo-phone-0001", "device": {"did": _did_for("demo-phone-0001"),
                                                            "deviceid": "demo-phone-0001",
                                                            "platform": "android", "client": 0}},
                {"deviceid": "demo-mac-0001", "device": {"did": _did_for("demo-mac-0001"),
                                                          "deviceid": "demo-mac-0001",
                                                          "platform": "macos", "client": 3}},
            ],
        }
    }


def demo_conf():
    return {"website": DEMO_WEBSITE, "tgservice": "https://t.me/brimo_support",
            "service": DEMO_WEBSITE + "/support", "vpnemail": "support@brimo.example.test"}


def _public(account, user):
    u = {k: v for k, v in user.items() if k not in ("password", "devices")}
    u["account"] = account
    u["username"] = account
    return u


def _ensure(st):
    if not hasattr(st, "user_sessions"):
        st.user_sessions = {}     # user sid -> account
        st.uploads = []           # log uploads: {"account", "chars"}
        st.next_user_id = 2000


def _signed_in(st, h):
    return st.user_sessions.get(h.get("X-USER-SID") or "")


def _attach_device(user, deviceid):
    if not deviceid:
        return
    devs = user.setdefault("devices", [])
    if not any(d.get("deviceid") == deviceid for d in devs):
        devs.append({"deviceid": deviceid, "device": {"did": _did_for(deviceid), "deviceid": deviceid,
                                                      "platform": "windows", "client": 2}})


def _open_session(st, account, user, h):
    _attach_device(user, h.get("X-DID") or "")
    sid = "u_" + secrets.token_hex(12)
    st.user_sessions[sid] = account
    return {"data": {"sid": sid, "user": _public(account, user)}}


def answer(st, sub, plain, h):
    """A reply for an account path, or None when the path is not one."""
    with st.lock:
        _ensure(st)
        if sub == "/auth/login":
            account = str(plain.get("account", "")).strip()
            user = st.users.get(account)
            if user is None or user.get("password") != plain.get("password"):
                return {"code": CODE_BAD_LOGIN, "msg": "user or password invalid", "data": None}
            return _open_session(st, account, user, h)
        if sub == "/auth/register":
            account = str(plain.get("account", "")).strip()
            password = str(plain.get("password", ""))
            if len(account) < 6 or not 6 <= len(password) <= 12:
                return {"code": 10002, "msg": "bad request", "data": None}
            if account in st.users:
                return {"code": CODE_EXISTS, "msg": "account already registered", "data": None}
            st.next_user_id += 1
            user = {"password": password, "id": st.next_user_id,
                    "iid": "N%05d" % st.next_user_id, "grade": 0, "expdate": 0, "timeLeft": 0,
                    "group": {"code": "trial", "name": "Free", "billing_mode": 1},
                    "is_metered": False, "devicenum": 4, "invited_by": str(plain.get("incode", ""))}
            st.users[account] = user
            return _open_session(st, account, user, h)
        if sub in ("/auth/logout", "/auth/deluser"):
            sid = h.get("X-USER-SID") or ""
            account = st.user_sessions.get(sid)
            if account is None:
                if sub == "/auth/deluser":
                    return {"code": CODE_NOT_SIGNED_IN, "msg": "not signed in", "data": None}
                return {"data": {}}
            if sub == "/auth/deluser":
                st.users.pop(account, None)
                for k in [k for k, v in st.user_sessions.items() if v == account]:
                    del st.user_sessions[k]
            else:
                user = st.users.get(account, {})
                deviceid = h.get("X-DID") or ""
                user["devices"] = [d for d in user.get("devices", []) if d.get("deviceid") != deviceid]
                del st.user_sessions[sid]
            return {"data": {}}
        if sub == "/user/uppass":
            account = _signed_in(st, h)
            password = plain.get("password")
            if account is None or not isinstance(password, str) or not 6 <= len(password) <= 20:
                return {"code": CODE_PASS_FAILED, "msg": "password not changed", "data": None}
            st.users[account]["password"] = password
            return {"data": {}}
        if sub == "/user/delcli":
            account = _signed_in(st, h)
            user = st.users.get(account) if account else None
            if user is None or str(plain.get("uuid", "")) != account:
                return {"code": CODE_DEVICE_FAILED, "msg": "device not removed", "data": None}
            devs = user.get("devices", [])
            keep = [d for d in devs if not (str(d["device"].get("did")) == str(plain.get("did"))
                                            and d.get("deviceid") == plain.get("des"))]
            if len(keep) == len(devs):
                return {"code": CODE_DEVICE_FAILED, "msg": "device not removed", "data": None}
            user["devices"] = keep
            return {"data": {"tokenList": keep}}
        if sub == "/events/sync":
            account = _signed_in(st, h)
            conf = demo_conf()
            lists = getattr(st, "lists", None)  # the sandbox's shared rule/DNS lists, when served
            if lists:
                conf.update(lists.conf())
            data = {"conf": conf, "areaList": [], "tokenList": []}
            if account and account in st.users:
                data["user"] = _public(account, st.users[account])
                data["tokenList"] = st.users[account].get("devices", [])
            return {"data": data}
        if sub == "/device/checkversion":
            return {"data": {"hasUpdate": False, "latest": "1.3.20", "build": "1", "url": "", "downurl": ""}}
        if sub == "/log/auth":
            return {"data": {"ok": True}}
        if sub == "/log/upload":
            logs = plain.get("logs")
            if not isinstance(logs, str) or not logs.strip():
                return {"code": 10002, "msg": "bad request", "data": None}
            st.uploads.append({"account": _signed_in(st, h), "chars": len(logs), "t": time.time()})
            return {"data": {"ok": True}}
        if sub == "/user/renewvip":
            return {"data": {"url": DEMO_WEBSITE + "/renew"}}
        if sub == "/auth/webtoken":
            return {"data": {"url": DEMO_WEBSITE + "/member" + str(plain.get("to", ""))}}
    return None
