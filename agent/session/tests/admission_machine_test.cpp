// The admission state machine alone: the step after hello for each approval mode, proofs, the
// host's click, the deadline and grants bound to the offer's certificate.
#include <gtest/gtest.h>

#include "agent/session/admission.hpp"

namespace velmora::session {
namespace {

namespace as = admission_step;
using protocol::Approval;

const Admission::Challenge kRandom{1, 2, 3};

// The step's name, for tables.
std::string name(const AdmissionStep& s) {
  if (std::holds_alternative<as::Wait>(s)) return "wait";
  if (std::holds_alternative<as::Challenge>(s)) return "challenge";
  if (auto* a = std::get_if<as::AskHost>(&s)) return "ask:" + a->reason;
  if (auto* a = std::get_if<as::Admit>(&s)) return "admit:" + std::string(a->via);
  const auto& r = std::get<as::Refuse>(s);
  return "refuse:" + r.reason + (r.close ? "+close" : "") + (r.leave ? "+leave" : "");
}

protocol::Grant grant_for(std::string fp) {
  protocol::Grant g;
  g.user = "lee";
  g.viewer_fp = std::move(fp);
  return g;
}

TEST(AdmissionMachine, TheStepAfterHello) {
  struct Case {
    Approval approval;
    bool secret;
    bool grant;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {Approval::Password, true, false, "challenge"},
           {Approval::Password, false, false, "refuse:no_password"},
           {Approval::Both, true, false, "challenge"},
           {Approval::Both, false, false, "ask:approval_required"},
           {Approval::Click, true, false, "ask:approval_required"},
           {Approval::Password, false, true, "admit:grant"},
           {Approval::Click, true, true, "ask:approval_required"},
       }) {
    Admission a;
    if (c.grant) {
      ASSERT_TRUE(a.set_grant(grant_for("AA")));
    }
    auto step = a.open({c.approval, c.secret}, kRandom);
    ASSERT_TRUE(step);
    EXPECT_EQ(name(*step), c.want) << static_cast<int>(c.approval) << c.secret << c.grant;
    EXPECT_FALSE(a.open({c.approval, c.secret}, kRandom));  // hello once
  }
}

TEST(AdmissionMachine, ProofsThenTheHost) {
  Admission a;
  a.answered({"sha-256", "OFFER"}, "ANSWER");
  ASSERT_EQ(name(*a.open({Approval::Both, true}, kRandom)), "challenge");
  EXPECT_EQ(a.challenge(), kRandom);
  ASSERT_TRUE(a.takes_proof());
  const protocol::Key key{9};
  const auto mac = protocol::auth_proof_mac(key, kRandom, "OFFER", "ANSWER");
  EXPECT_TRUE(a.proof_matches(std::vector{protocol::Key{}, key}, mac));
  EXPECT_FALSE(a.proof_matches(std::vector{protocol::Key{}}, mac));
  // A wrong proof in "both" asks the host; proofs are then not looked at.
  EXPECT_EQ(name(a.proof_checked(false, Approval::Both)), "ask:wrong_password");
  EXPECT_FALSE(a.takes_proof());
  EXPECT_EQ(a.pending_reason(), std::optional<std::string>("wrong_password"));
  EXPECT_EQ(name(a.host_accepted()), "admit:host");
  EXPECT_EQ(a.admitted_via(), std::optional<std::string_view>("host"));
  EXPECT_FALSE(a.pending_reason());
  // Once in, clicks do nothing.
  EXPECT_EQ(name(a.host_accepted()), "wait");
  EXPECT_EQ(name(a.host_rejected()), "wait");
}

TEST(AdmissionMachine, RefusalsEndWithTheirReasons) {
  Admission a;
  ASSERT_EQ(name(*a.open({Approval::Password, true}, kRandom)), "challenge");
  EXPECT_EQ(name(a.host_rejected()), "wait");  // nothing pending
  EXPECT_EQ(name(a.host_accepted()), "wait");
  EXPECT_EQ(name(a.rate_limited()), "refuse:rate_limited+close+leave");
  EXPECT_EQ(name(a.proof_checked(false, Approval::Password)), "refuse:wrong_password+leave");
  EXPECT_EQ(name(a.deadline()), "refuse:timeout");
  Admission click;
  ASSERT_EQ(name(*click.open({Approval::Click, false}, kRandom)), "ask:approval_required");
  EXPECT_EQ(name(click.host_rejected()), "refuse:rejected+close");
}

TEST(AdmissionMachine, AGrantMustNameTheOffersCertificate) {
  // The grant before the offer: checked when the offer is answered.
  Admission a;
  ASSERT_TRUE(a.set_grant(grant_for("aa:bb")));
  a.answered({"sha-256", "AA:BB"}, "CC");
  EXPECT_TRUE(a.check_grant());
  ASSERT_TRUE(a.grant());
  Admission b;
  ASSERT_TRUE(b.set_grant(grant_for("AA:BC")));
  b.answered({"sha-256", "AA:BB"}, "CC");
  EXPECT_FALSE(b.check_grant());
  EXPECT_FALSE(b.grant());
  EXPECT_EQ(name(*b.open({Approval::Password, true}, kRandom)), "challenge");
  // After the offer: refused at once. Later offers keep the first certificate.
  EXPECT_FALSE(b.set_grant(grant_for("DD")));
  b.answered({"sha-256", "DD"}, "EE");
  EXPECT_EQ(b.offer_fp(), std::optional<std::string>("AA:BB"));
  EXPECT_TRUE(b.same_certificate({"sha-256", "aa:bb"}));
  EXPECT_TRUE(b.same_certificate({"sha-1", "AA:BB"}));
  EXPECT_FALSE(b.same_certificate({"sha-256", "DD"}));
  EXPECT_TRUE(Admission{}.same_certificate({"sha-256", "DD"}));  // no offer before
}

}  // namespace
}  // namespace velmora::session
