// Errors that cross borders: the data lines, their text form and raising them again by name.
#include <gtest/gtest.h>

#include <thread>

#include "Common.Exception.h"

using namespace kestrova;

namespace {

// An error class that a later module would register itself.
class ETestTransferError : public EBaseError {
public:
  using EBaseError::EBaseError;
};

// The CR LF inside the description matters to the tests below: a data line ends with ### and CR
// LF, so a bare CR LF must stay part of the value and must not split it.
EServerError SampleServerError() {
  return EServerError("TStorage", "Open", -1, esError, "first line\r\nsecond line");
}

// Raises the text again and hands back the error it produced.
template <class E>
E Reraise(std::string_view text) {
  // E is caught by reference and copied out, because the exception object may be gone once the
  // handler ends. An error that does not derive from E matches no handler here and leaves the
  // helper, which fails the calling test. That makes the choice of E part of the check.
  try {
    EBaseError::RaiseException(text);
  } catch (const E& e) {
    return e;
  }
  // Reached when RaiseException returns without raising. ADD_FAILURE notes the failure and goes
  // on, which this function needs because it must still return an E; FAIL contains a plain return
  // and would not compile here.
  ADD_FAILURE() << "RaiseException did not raise the expected class";
  return E(std::string());
}

}  // namespace

TEST(Exception, ServerErrorDataIsSevenLinesJoinedBySeparator) {
  EServerError e = SampleServerError();
  EXPECT_EQ(e.Message(), "first line\r\nsecond line");
  EXPECT_EQ(e.ClassName(), "EServerError");
  // An ASSERT, since Data() is dereferenced further down and a null pointer there would crash the
  // test program.
  ASSERT_NE(e.Data(), nullptr);
  // The path depends on where the module was loaded from, so it is tested by its leading slash and
  // the module name, then put as it is into the expected text below.
  const std::string module = e.Module();
  EXPECT_FALSE(module.empty());
  EXPECT_EQ(module[0], '/') << module;
  EXPECT_NE(module.find("kestrova.common"), std::string::npos) << module;
  // The separator follows the last line too. Description stands last, and its inner CR LF has no
  // ### before it, so "first line\r\nsecond line" remains one value.
  EXPECT_EQ(e.Data()->Text(),
            "ExceptionClass=EServerError###\r\n"
            "Module=" + module + "###\r\n"
            "Class=TStorage###\r\n"
            "Method=Open###\r\n"
            "ErrorCode=-1###\r\n"
            "Severity=esError###\r\n"
            "Description=first line\r\nsecond line###\r\n");
  EXPECT_EQ(e.Class_(), "TStorage");
  EXPECT_EQ(e.Method(), "Open");
  EXPECT_EQ(e.ErrorCode(), "-1");
  EXPECT_EQ(e.Severity(), esError);
  EXPECT_EQ(e.Description(), "first line\r\nsecond line");
  EXPECT_EQ(e.GetDataByIndex(0), "EServerError");
}

TEST(Exception, FormattedDescriptionAndPlainMessages) {
  // The arguments fill the placeholders in order, %s with "bob" and %d with 3. The finished text
  // serves both as the description line and as the message.
  EClientError e("TClientSession", "Login", 42, esWarning, "User %s has %d tries left", {"bob", 3});
  EXPECT_EQ(e.Description(), "User bob has 3 tries left");
  EXPECT_EQ(e.Message(), "User bob has 3 tries left");
  EXPECT_EQ(e.GetDataByIndex(0), "EClientError");
  EXPECT_EQ(e.Severity(), esWarning);

  EBaseError plain("no data");
  EXPECT_EQ(plain.Message(), "no data");
  // An error made from a message alone has no data lines, so Data() is null and callers must test
  // it first. Description() copes with that case and gives an empty string.
  EXPECT_EQ(plain.Data(), nullptr);
  EXPECT_EQ(plain.Description(), "");
  EBaseError formatted("%d of %d", {1, 2});
  EXPECT_EQ(formatted.Message(), "1 of 2");
  EXPECT_EQ(formatted.Data(), nullptr);
}

TEST(Exception, RoundTripRaisesTheRegisteredClassWithEqualProperties) {
  EServerError sent = SampleServerError();
  EServerError got = Reraise<EServerError>(sent.Data()->Text());
  EXPECT_EQ(got.ClassName(), "EServerError");
  // The text has no line for the message, so the receiving side takes it from the Description
  // line.
  EXPECT_EQ(got.Message(), sent.Description());
  EXPECT_EQ(got.Module(), sent.Module());
  EXPECT_EQ(got.Class_(), sent.Class_());
  EXPECT_EQ(got.Method(), sent.Method());
  EXPECT_EQ(got.ErrorCode(), sent.ErrorCode());
  EXPECT_EQ(got.Severity(), sent.Severity());
  EXPECT_EQ(got.Description(), "first line\r\nsecond line");
  // Identical text means the received error can be sent on again without any loss.
  EXPECT_EQ(got.Data()->Text(), sent.Data()->Text());
}

TEST(Exception, ClassNameIsFoundWithoutRegardToCase) {
  std::string text = SampleServerError().Data()->Text();
  // The replaced part and its replacement are both 27 characters long (15 for "ExceptionClass="
  // and 12 for the class name), so the separator after them and the other six lines stay as they
  // were.
  text.replace(0, std::string("ExceptionClass=EServerError").size(), "ExceptionClass=eSERVERerror");
  EServerError got = Reraise<EServerError>(text);
  EXPECT_EQ(got.Method(), "Open");
  // The copied lines keep the letter case they came with.
  EXPECT_EQ(got.GetDataByIndex(0), "eSERVERerror");
}

TEST(Exception, UnregisteredClassComesAsBaseErrorAndTextWithoutClassAsPlainError) {
  // A class this process does not know: its description is the message, its lines stay.
  ENotFoundError notFound("TDataClass", "Find", 7, esCritical, "gone\r\nfor good");
  const std::string text = notFound.Data()->Text();
  // Handlers are tried from top to bottom, so the registered class has to stand before EBaseError.
  // The other way round, the EBaseError handler would also take an EServerError and the check
  // would be lost.
  try {
    EBaseError::RaiseException(text);
    FAIL();
  } catch (const EServerError&) {
    FAIL() << "an unregistered class came back as a registered one";
  } catch (const EBaseError& e) {
    EXPECT_EQ(e.ClassName(), "EBaseError");
    EXPECT_EQ(e.Message(), "gone\r\nfor good");
    EXPECT_EQ(e.Class_(), "TDataClass");
    EXPECT_EQ(e.Method(), "Find");
    EXPECT_EQ(e.ErrorCode(), "7");
    EXPECT_EQ(e.Severity(), esCritical);
    EXPECT_EQ(e.Module(), notFound.Module());
    // Sent on, it names the class it came with.
    EXPECT_EQ(e.Data()->Text(), text);
  }
  // Without a class name there is no error form to read: the plain error shows the lines.
  const std::pair<const char*, const char*> plain[] = {
      {"", ""},
      {"Class=X###\r\nDescription=d###\r\n", "Class=X\r\nDescription=d\r\n"},
      {"ExceptionClass=###\r\nDescription=d###\r\n", "ExceptionClass=\r\nDescription=d\r\n"},
  };
  // A class name counts as absent when the text is empty, when the line is missing and when its
  // value is empty. The message then shows the lines with ### taken off: "Class=X###\r\n" becomes
  // "Class=X\r\n".
  for (const auto& [sent, message] : plain) {
    SCOPED_TRACE(sent);
    try {
      EBaseError::RaiseException(std::string_view(sent));
      FAIL();
    } catch (const EBaseError&) {
      FAIL() << "a text without a class came back as an EBaseError";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), message);
    }
  }
}

TEST(Exception, RegisteredDescendantComesBackAsItself) {
  // The order of the steps matters: registering changes what later raises of this class produce,
  // so the raise that expects the base error must come before it.
  ETestTransferError sent("TSocket", "Read", 5, esInfo, "closed");
  try {
    EBaseError::RaiseException(sent.Data()->Text());
  } catch (const ETestTransferError&) {
    FAIL() << "not registered yet";
  } catch (const EBaseError& e) {
    EXPECT_EQ(e.ClassName(), "EBaseError");
    EXPECT_EQ(e.Message(), "closed");
  }
  EBaseError::RegisterException<ETestTransferError>();
  EBaseError::RegisterException<ETestTransferError>();  // a second entry; the first one wins
  ETestTransferError got = Reraise<ETestTransferError>(sent.Data()->Text());
  EXPECT_EQ(got.Severity(), esInfo);
  EXPECT_EQ(got.Message(), "closed");
}

TEST(Exception, BaseAndClientErrorsAreRegisteredAtStart) {
  EBaseError base("C", "M", 0, esInfo, "b");
  EXPECT_EQ(Reraise<EBaseError>(base.Data()->Text()).ClassName(), "EBaseError");
  EClientError client("C", "M", 0, esInfo, "c");
  EXPECT_EQ(Reraise<EClientError>(client.Data()->Text()).ClassName(), "EClientError");
  // Descendants that are not registered come as the base error.
  EExclusivelyLockError locked("C", "M", 0, esInfo, "l");
  // The data line takes the name of the class that was really constructed, although that class is
  // not registered.
  EXPECT_EQ(locked.GetDataByIndex(0), "EExclusivelyLockError");
  try {
    EBaseError::RaiseException(locked.Data()->Text());
  } catch (const EClientError&) {
    FAIL();
  } catch (const EBaseError& e) {
    EXPECT_EQ(e.ClassName(), "EBaseError");
    EXPECT_EQ(e.GetDataByIndex(0), "EExclusivelyLockError");
  }
}

TEST(Exception, UnknownSeverityNameAndMissingLinesAreHarmless) {
  // Six of the seven lines are given; Description, which would be at index 6, is left out.
  TStringList data(kErrorDataLineBreak);
  data.Add("ExceptionClass=EServerError");
  data.Add("Module=m");
  data.Add("Class=c");
  data.Add("Method=x");
  data.Add("ErrorCode=1");
  data.Add("Severity=esBogus");
  EServerError e(data);
  // A severity name that is not known reads as esError, and the missing description reads as
  // empty, which also leaves the message empty. Indexes below zero or past the end give an empty
  // string and do not throw.
  EXPECT_EQ(e.Severity(), esError);
  EXPECT_EQ(e.Description(), "");
  EXPECT_EQ(e.Message(), "");
  EXPECT_EQ(e.GetDataByIndex(-1), "");
  EXPECT_EQ(e.GetDataByIndex(99), "");
}

TEST(Exception, SharedErrorIsReadFromSeveralThreads) {
  std::exception_ptr p = std::make_exception_ptr(SampleServerError());
  std::vector<std::thread> threads;
  // The vector has its full size before the first thread starts and each thread writes its own
  // element, so no lock is needed and no element moves.
  std::vector<std::string> names(8);
  for (size_t i = 0; i < names.size(); ++i)
    threads.emplace_back([&, i] {
      // The threads may all be handed the one stored exception object, so GetDataByIndex has to be
      // a pure read. The index i is captured by value because the loop goes on changing it.
      try {
        std::rethrow_exception(p);
      } catch (const EBaseError& e) {
        names[i] = e.GetDataByIndex(0);
      }
    });
  // Joining must come before the names are read, as it makes the threads' writes visible here.
  // Destroying a std::thread that is still joinable would end the program.
  for (auto& t : threads) t.join();
  for (const auto& n : names) EXPECT_EQ(n, "EServerError");
}

TEST(Exception, SeverityTexts) {
  // These are texts for display and differ from the names in the data lines: esError is "Error"
  // here but "esError" in the Severity line, so the two forms cannot replace each other.
  EXPECT_EQ(ExceptionSeverityToString(esInfo), "Information");
  EXPECT_EQ(ExceptionSeverityToString(esWarning), "Warning");
  EXPECT_EQ(ExceptionSeverityToString(esError), "Error");
  EXPECT_EQ(ExceptionSeverityToString(esCritical), "Critical Error");
  // A value outside the named severities gives an empty text, not an error.
  EXPECT_EQ(ExceptionSeverityToString(static_cast<TErrorSeverity>(4)), "");
}
